/*
 * Looks up image names through the transformer and renders the icons it returns. Known names must
 * give a valid value that fills the requested size, and anything else must give an invalid
 * QVariant. Both tests are driven by tables, so a failure names the image or value concerned.
 */
#include "QRLImages.h"
#include "QRLStringToNSImageTransformer.h"
#include "QRLTestMain.h"

#include <QIcon>

// Names to images: every image the menus and windows name exists and draws.
class tst_QRLStringToNSImageTransformer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void named_images_data()
    {
        QTest::addColumn<QString>("name");
        // A new image is covered by adding its name here; each name becomes a row of its own.
        for (const char *name :
             {"status-item-icon", "status-item-icon-gray", "status-item-icon-highlighted",
              "state-green", "state-red", "state-yellow", "state-gray", "quarlo-logo", "tour-menu",
              "tour-ports", "tour-folder"})
            QTest::addRow("%s", name) << QString::fromLatin1(name);
    }
    void named_images()
    {
        QFETCH(QString, name);
        QRLStringToNSImageTransformer transformer;
        QVERIFY(!transformer.allows_reverse_transformation());
        const QVariant image = transformer.transformed_value(name);
        QVERIFY(image.isValid());
        // Drawn from the vector image, at small and large sizes alike.
        for (int size : {16, 22, 44, 128}) {
            const QImage drawn = image.value<QIcon>().pixmap(QSize(size, size)).toImage();
            QVERIFY2(!drawn.isNull(), qPrintable(QString::number(size)));
            // QIcon may return a smaller pixmap than asked for. The longer side must match, so an
            // image twice as wide as high passes at 44 with 44 by 22.
            QCOMPARE(qMax(drawn.width(), drawn.height()), size);
        }
    }

    void unknown_names_give_none_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addRow("no such image") << QVariant(QStringLiteral("no-such-image-anywhere"));
        QTest::addRow("empty") << QVariant(QString());
        // state-red is a known name, but a path leading to it must not be resolved.
        QTest::addRow("a path") << QVariant(QStringLiteral("../images/state-red"));
        // Holds no value at all, unlike the row above it that holds a null string.
        QTest::addRow("none") << QVariant();
    }
    void unknown_names_give_none()
    {
        QFETCH(QVariant, value);
        QVERIFY(!QRLStringToNSImageTransformer().transformed_value(value).isValid());
    }
};

QRL_TEST_MAIN(tst_QRLStringToNSImageTransformer)
#include "tst_QRLStringToNSImageTransformer.moc"
