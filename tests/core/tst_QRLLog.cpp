#include "QRLCapturedStderr.h"
#include "QRLKeyValueStore.h"
#include "QRLLog.h"
#include "QRLTestMain.h"

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <unistd.h>

class TestLog : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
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
        QTest::addRow("whole double") << QVariant(42.0) << "42";
        QTest::addRow("fraction") << QVariant(2.5) << "2.5";
        QTest::addRow("huge") << QVariant(1e300) << "1e+300";
        QTest::addRow("infinite") << QVariant(qInf()) << "inf";
        QTest::addRow("boolean") << QVariant(true) << "true";
        QTest::addRow("list") << QVariant(QVariantList{1, QStringLiteral("b")}) << "[1, \"b\"]";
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
        QRLStore()->write(QStringLiteral("debug"), false);
        QCOMPARE(captured_stderr([] { QRLLog(QStringLiteral("hidden")); }), QByteArray());

        // Read on every call: switching it on takes effect for the next line.
        QRLStore()->write(QStringLiteral("debug"), true);
        QCOMPARE(captured_stderr([] { QRLLog(42); }), QByteArray("quarlo: 42\n"));
        QCOMPARE(captured_stderr([] { QRLLog(QStringLiteral("100%d %s %n")); }),
                 QByteArray("quarlo: 100%d %s %n\n"));
    }

    void none_and_false_messages_write_nothing()
    {
        QRLStore()->write(QStringLiteral("debug"), true);
        QCOMPARE(captured_stderr([] {
                     QRLLog(QVariant());
                     QRLLog(QVariant(false));
                 }),
                 QByteArray());
    }
};

QRL_TEST_MAIN(TestLog)
#include "tst_QRLLog.moc"
