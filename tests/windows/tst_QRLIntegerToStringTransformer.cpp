/*
 * Checks the conversion between integers and their text in both directions, with one table of rows
 * for each. Forward must yield a string whatever comes in, and reverse must make a number out of
 * any row's input, however malformed.
 */
#include "QRLIntegerToStringTransformer.h"
#include "QRLTestMain.h"

class tst_QRLIntegerToStringTransformer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void forward_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::addRow("22") << QVariant(22) << "22";
        QTest::addRow("-5") << QVariant(qlonglong(-5)) << "-5";
        QTest::addRow("a string stays") << QVariant(QStringLiteral("8080")) << "8080";
        // No value still gives a QVariant of type QString, an empty one; forward() checks the type
        // apart from the text.
        QTest::addRow("none") << QVariant() << "";
        QTest::addRow("an integral double") << QVariant(22.0) << "22";
    }
    void forward()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        const QVariant result = QRLIntegerToStringTransformer().transformed_value(value);
        QCOMPARE(result.typeId(), QMetaType::QString);
        QCOMPARE(result.toString(), text);
    }

    void reverse_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<qlonglong>("number");
        QTest::addRow("22") << QVariant(QStringLiteral("22")) << 22LL;
        // Leading space is skipped and reading stops at the first character that is not a digit,
        // so " 22abc" gives 22. With no digits at all the result is 0.
        QTest::addRow("space, digits, letters") << QVariant(QStringLiteral(" 22abc")) << 22LL;
        QTest::addRow("letters") << QVariant(QStringLiteral("abc")) << 0LL;
        QTest::addRow("empty") << QVariant(QString()) << 0LL;
        QTest::addRow("-5") << QVariant(QStringLiteral("-5")) << -5LL;
        QTest::addRow("+7") << QVariant(QStringLiteral("+7")) << 7LL;
        // Twenty digits do not fit in 64 bits; the result stops at the largest value,
        // 9223372036854775807, and does not wrap round.
        QTest::addRow("too large") << QVariant(QStringLiteral("99999999999999999999"))
                                   << std::numeric_limits<qlonglong>::max();
        // The fraction is cut off, not rounded: 22.9 gives 22, not 23.
        QTest::addRow("a number's integer part") << QVariant(22.9) << 22LL;
        QTest::addRow("an integer") << QVariant(8080) << 8080LL;
        QTest::addRow("none") << QVariant() << 0LL;
    }
    void reverse()
    {
        QFETCH(QVariant, value);
        QFETCH(qlonglong, number);
        QRLIntegerToStringTransformer transformer;
        QVERIFY(transformer.allows_reverse_transformation());
        QCOMPARE(transformer.reverse_transformed_value(value).toLongLong(), number);
    }
};

QRL_TEST_MAIN(tst_QRLIntegerToStringTransformer)
#include "tst_QRLIntegerToStringTransformer.moc"
