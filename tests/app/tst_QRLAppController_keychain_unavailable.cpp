// A start whose keychain cannot be read: the critical alert, then the app ends; nothing else.
#include "../api/QRLApiTestFixture.h"
#include "QRLAppController.h"
#include "QRLAppTestFixture.h"
#include "QRLPreferences.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

class TestAppControllerKeychainUnavailable : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keychain_error_shows_alert_then_terminates()
    {
        qrl_install_settings(QRLApiTest::settings_for(QStringLiteral("http://127.0.0.1:9")));
        QRLApiTest::install_store(false);
        // A user name makes the start read the keychain, which has no bus to live on.
        QRLStore()->write(QRLPreferences::name(QRLPreferences::Username), QStringLiteral("demo"));

        QString title, text;
        QStringList buttons;
        QTimer dismiss;
        dismiss.setInterval(50);
        QObject::connect(&dismiss, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            for (QAbstractButton *button : box->buttons())
                buttons << button->text();
            QVERIFY(box->icon() == QMessageBox::Critical);
            box->buttons().first()->click();
        });
        dismiss.start();

        int terminated = 0;
        auto calls = std::make_shared<QStringList>();
        QRLAppController controller(std::make_unique<QRLRecordingInterfaceFactory>(calls), {},
                                    [&] { ++terminated; });
        // The keychain's answer comes after construction, without holding up the start.
        QTRY_COMPARE_WITH_TIMEOUT(terminated, 1, 30000);
        dismiss.stop();

        QCOMPARE(title, QStringLiteral("Error"));
        QCOMPARE(text, QStringLiteral("Could not access keychain. Is your keychain locked?"));
        QCOMPARE(buttons, QStringList{QStringLiteral("Okay")});
        QCOMPARE(terminated, 1);
        QCOMPARE(*calls, QStringList());
    }
};

QRL_TEST_MAIN(TestAppControllerKeychainUnavailable)
#include "tst_QRLAppController_keychain_unavailable.moc"
