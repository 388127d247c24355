/*
 * Shows the same awkward text through both forms of QRLErrorMessage and reads it back from the
 * widget that appears. The data row decides the form: without text to copy a QMessageBox is
 * expected, otherwise a QRLCopyableMessage.
 */
#include "QRLCopyableMessage.h"
#include "QRLErrorMessage.h"
#include "QRLTestMain.h"

#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

// Both forms of an error message show a server's reason or a path as it is: markup and per-cent
// signs reach the user as typed, never as formatting.

class TestErrorMessage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shows_text_as_it_is_data()
    {
        QTest::addColumn<QString>("copyable");
        QTest::addRow("sheet") << QString();
        QTest::addRow("window with text to copy") << QStringLiteral("https://example.test/<b>");
    }

    void shows_text_as_it_is()
    {
        QFETCH(QString, copyable);
        // Holds a tag, a link and "%1", the place marker that QString::arg() would replace.
        const QString text = QStringLiteral("<b>502</b> Bad Gateway <a href=\"x\">retry</a> 100%1");
        QWidget parent;
        parent.show();
        QPointer<QWidget> shown =
            QRLErrorMessage{.text = text, .copyable = copyable, .parent = &parent}.show();
        QVERIFY(shown);
        if (copyable.isEmpty()) {
            auto *sheet = qobject_cast<QMessageBox *>(shown.data());
            QVERIFY(sheet);
            QCOMPARE(sheet->windowTitle(), QRLErrorMessage::default_title());
            QCOMPARE(sheet->text(), text);
            // Comparing text() is not enough: it returns the same string under Qt::AutoText, which
            // would render the tags.
            QCOMPARE(sheet->textFormat(), Qt::PlainText);
        } else {
            auto *window = qobject_cast<QRLCopyableMessage *>(shown.data());
            QVERIFY(window);
            QCOMPARE(window->text(), text);
            QCOMPARE(window->copyable(), copyable);
            auto *label = window->findChild<QLabel *>(QStringLiteral("messageLabel"));
            QVERIFY(label);
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        // Removed before the parent goes out of scope, which is sound even for a child: a deleted
        // widget leaves its parent's list.
        delete shown.data();
    }
};

QRL_TEST_MAIN(TestErrorMessage)
#include "tst_QRLErrorMessage.moc"
