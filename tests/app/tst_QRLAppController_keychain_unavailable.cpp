// A start whose keychain cannot be read: the app explains that no keyring answered and keeps
// running with Retry and Quit; Retry asks the keychain again, Quit ends the app. Nothing else
// opens while the question is open.
#include "../api/QRLApiTestFixture.h"
#include "QRLAppController.h"
#include "QRLAppTestFixture.h"
#include "QRLPreferences.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

class TestAppControllerKeychainUnavailable : public QObject
{
    Q_OBJECT

    static QMessageBox *question()
    {
        return qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    }
    static QStringList button_texts(QMessageBox *box)
    {
        QStringList texts;
        for (QAbstractButton *button : box->buttons())
            texts << button->text();
        return texts;
    }
    static void click(QMessageBox *box, const QString &text)
    {
        for (QAbstractButton *button : box->buttons())
            if (button->text() == text)
                button->click();
    }

private Q_SLOTS:
    void keychain_error_offers_retry_and_quit()
    {
        qrl_install_settings(QRLApiTest::settings_for(QStringLiteral("http://127.0.0.1:9")));
        QRLApiTest::install_store(false);
        // A user name makes the start read the keychain, which has no bus to live on.
        qrl_store()->write(QRLPreferences::name(QRLPreferences::Username), QStringLiteral("demo"));

        int terminated = 0;
        auto calls = std::make_shared<QStringList>();
        QRLAppController controller(std::make_unique<QRLRecordingInterfaceFactory>(calls), {},
                                    [&] { ++terminated; });
        // The keychain's answer comes after construction, without holding up the start.
        QTRY_VERIFY_WITH_TIMEOUT(question(), 30000);
        QPointer<QMessageBox> box = question();
        QCOMPARE(box->windowTitle(), QRLAppController::keychain_error_title());
        QVERIFY(box->icon() == QMessageBox::Critical);
        QVERIFY2(box->text().contains(QStringLiteral("GNOME Keyring")), qPrintable(box->text()));
        QCOMPARE(button_texts(box), (QStringList{"Retry", "Quit"}));
        QCOMPARE(*calls, QStringList()); // the app waits for the answer, still running
        QCOMPARE(terminated, 0);

        // Still no keyring: asked again.
        click(box, QStringLiteral("Retry"));
        QTRY_VERIFY_WITH_TIMEOUT(!box && question(), 30000);
        QCOMPARE(terminated, 0);
        QCOMPARE(*calls, QStringList());

        click(question(), QStringLiteral("Quit"));
        QCOMPARE(terminated, 1);
        QCOMPARE(*calls, QStringList());
    }
};

QRL_TEST_MAIN(TestAppControllerKeychainUnavailable)
#include "tst_QRLAppController_keychain_unavailable.moc"
