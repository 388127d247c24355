// A start whose preferences file was damaged: the boot's first write moves it aside, and the
// controller tells the user once, by notification, where the old file went. A later start with
// a sound file says nothing.
#include "../api/QRLApiTestFixture.h"
#include "QRLAppController.h"
#include "QRLAppTestFixture.h"
#include "QRLNotificationService.h"
#include "QRLPreferences.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

class TestAppControllerSetAsidePreferences : public QObject
{
    Q_OBJECT

    QRLNotificationService m_notifications; // on a private bus of this test

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_notifications.start(), qPrintable(m_notifications.error()));
        qrl_install_settings(QRLApiTest::settings_for(QStringLiteral("http://127.0.0.1:9")));
    }

    void a_damaged_file_is_told_about_once()
    {
        const QString path = QRLTest::home() + QStringLiteral("/damaged-prefs.json");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(R"({"qrl:show_desktop_notifications": true, "qrl:debug": false,)");
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot be read")));
        qrl_install_store(std::make_unique<QRLKeyValueStore>(path));
        QRLPreferences::set_value(QRLPreferences::AddAsLoginItem, false); // as the boot does
        const QString kept = qrl_store()->set_aside_file();
        QVERIFY(QFileInfo(kept).isFile());

        auto calls = std::make_shared<QStringList>();
        {
            QRLAppController controller(std::make_unique<QRLRecordingInterfaceFactory>(calls), {},
                                        [] {});
            QTRY_COMPARE(m_notifications.summaries(), QStringList{QStringLiteral("Quarlo")});
            const QString body = m_notifications.bodies().value(0);
            QVERIFY2(body.startsWith(QStringLiteral("Preferences could not be read\n")) &&
                         body.contains(kept),
                     qPrintable(body));
            controller.finalize();
        }

        // The next start reads the new file: nothing to tell.
        m_notifications.clear();
        qrl_store()->flush();
        qrl_install_store(std::make_unique<QRLKeyValueStore>(path));
        QRLAppController again(std::make_unique<QRLRecordingInterfaceFactory>(calls), {}, [] {});
        QTest::qWait(500);
        QCOMPARE(m_notifications.summaries(), QStringList());
        again.finalize();
    }
};

QRL_TEST_MAIN(TestAppControllerSetAsidePreferences)
#include "tst_QRLAppController_set_aside_preferences.moc"
