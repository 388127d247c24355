/*
 * Checks both directions of the conversion with data tables. Forward, the boolean true gives 1 and
 * the other rows give 0; in reverse, a numeric zero gives false and the other rows give true, a
 * missing value included. A missing value therefore becomes 0 one way and true the other.
 */
#include "QRLBooleanToNumberTransformer.h"
#include "QRLTestMain.h"

class tst_QRLBooleanToNumberTransformer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void forward_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("number");
        QTest::addRow("true") << QVariant(true) << 1;
        QTest::addRow("false") << QVariant(false) << 0;
        QTest::addRow("none") << QVariant() << 0;
        // The type decides, not the truth value: QVariant(1).toBool() is true, yet 0 is expected.
        QTest::addRow("the number 1 is not a boolean") << QVariant(1) << 0;
        QTest::addRow("a string") << QVariant(QStringLiteral("true")) << 0;
    }
    void forward()
    {
        QFETCH(QVariant, value);
        QFETCH(int, number);
        const QVariant result = QRLBooleanToNumberTransformer().transformed_value(value);
        QCOMPARE(result.toInt(), number);
    }

    void reverse_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("boolean");
        QTest::addRow("0") << QVariant(0) << false;
        QTest::addRow("0.0") << QVariant(0.0) << false;
        QTest::addRow("1") << QVariant(1) << true;
        QTest::addRow("2") << QVariant(2) << true;
        QTest::addRow("none") << QVariant() << true;
        // QVariant's own toBool() gives false for the string "0", so a reverse built on it would
        // fail this row.
        QTest::addRow("a string 0") << QVariant(QStringLiteral("0")) << true;
    }
    void reverse()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, boolean);
        QRLBooleanToNumberTransformer transformer;
        QVERIFY(transformer.allows_reverse_transformation());
        const QVariant result = transformer.reverse_transformed_value(value);
        // Checked apart from the value, since toBool() below would accept a number as well.
        QCOMPARE(result.typeId(), QMetaType::Bool);
        QCOMPARE(result.toBool(), boolean);
    }
};

QRL_TEST_MAIN(tst_QRLBooleanToNumberTransformer)
#include "tst_QRLBooleanToNumberTransformer.moc"
