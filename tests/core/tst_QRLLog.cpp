/*
 * Checks how a value becomes log text and when qrl_log writes to stderr. One test compares
 * qrl_diagnostic_text with a table; the others run qrl_log inside captured_stderr and examine the
 * bytes. Both of those set the Debug preference themselves first, so they do not depend on the
 * order of the tests.
 */
#include "QRLCapturedStderr.h"
#include "QRLKeyValueStore.h"
#include "QRLLog.h"
#include "QRLPreferences.h"
#include "QRLTestMain.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <unistd.h>

class TestLog : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    // Runs once before the tests, so that switching Debug writes to a store in the temporary
    // directory.
    void initTestCase()
    {
        qrl_install_store(
            std::make_unique<QRLKeyValueStore>(m_dir.filePath(QStringLiteral("p.json"))));
    }

    void diagnostic_text_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::addRow("string verbatim") << QVariant(QStringLiteral("a %d b")) << "a %d b";
        QTest::addRow("integer") << QVariant(42) << "42";
        // A double without a fraction prints like the integer above, with no ".0".
        QTest::addRow("whole double") << QVariant(42.0) << "42";
        QTest::addRow("fraction") << QVariant(2.5) << "2.5";
        // Also a whole number, but far beyond 64-bit integers, so it keeps the exponent form.
        QTest::addRow("huge") << QVariant(1e300) << "1e+300";
        QTest::addRow("infinite") << QVariant(qInf()) << "inf";
        QTest::addRow("boolean") << QVariant(true) << "true";
        // A string is quoted inside a container, though it stands bare on its own.
        QTest::addRow("list") << QVariant(QVariantList{1, QStringLiteral("b")}) << "[1, \"b\"]";
        // An invalid QVariant prints as nil.
        QTest::addRow("nested") << QVariant(QVariantList{QVariantList{}, QVariant()})
                                << "[[], nil]";
        QTest::addRow("map") << QVariant(QVariantMap{{QStringLiteral("k"), 1}}) << "{\"k\": 1}";
    }
    void diagnostic_text()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        QCOMPARE(qrl_diagnostic_text(value), text);
    }

    void written_only_while_debug_is_on()
    {
        QRLPreferences::set_value(QRLPreferences::Debug, false);
        QCOMPARE(captured_stderr([] { qrl_log(QStringLiteral("hidden")); }), QByteArray());

        // Read on every call: switching it on takes effect for the next line.
        QRLPreferences::set_value(QRLPreferences::Debug, true);
        // Each line starts with the local time, to the millisecond.
        const QRegularExpression line(
            QStringLiteral(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) quarlo: (.*)\n$)"));
        // With the second reading below, this brackets the logged time, leaving a second of slack
        // at the start.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        // Group 1 captures the time stamp and group 2 the message.
        const QRegularExpressionMatch number =
            line.match(QString::fromUtf8(captured_stderr([] { qrl_log(42); })));
        QVERIFY2(number.hasMatch(), qPrintable(number.captured(0)));
        QCOMPARE(number.captured(2), QStringLiteral("42"));
        const QDateTime logged =
            QDateTime::fromString(number.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        QVERIFY(logged >= before && logged <= QDateTime::currentDateTime());
        // The percent signs must come out unchanged, which shows that the message is not used as a
        // format string.
        const QRegularExpressionMatch format = line.match(
            QString::fromUtf8(captured_stderr([] { qrl_log(QStringLiteral("100%d %s %n")); })));
        QCOMPARE(format.captured(2), QStringLiteral("100%d %s %n"));
    }

    // Debug is on, so the silence comes from the values themselves: an invalid QVariant and false
    // are both skipped.
    void none_and_false_messages_write_nothing()
    {
        QRLPreferences::set_value(QRLPreferences::Debug, true);
        QCOMPARE(captured_stderr([] {
                     qrl_log(QVariant());
                     qrl_log(QVariant(false));
                 }),
                 QByteArray());
    }
};

QRL_TEST_MAIN(TestLog)
#include "tst_QRLLog.moc"
