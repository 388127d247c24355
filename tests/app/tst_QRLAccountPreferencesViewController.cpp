// The Account pane in the running application: it shows who is signed in, and its "Sign Out"
// button takes the user back to the welcome window, closing the preferences window.
#include "../api/QRLApiTestFixture.h"
#include "QRLAccountPreferencesViewController.h"
#include "QRLAppController.h"
#include "QRLAppTestFixture.h"
#include "QRLPreferencesWindowController.h"
#include "QRLSSHKeyPair.h"
#include "ui_AccountPreferencesView.h"

#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>

using namespace QRLApiTest;

namespace {

// Records the other windows and the menu, and makes the real preferences window.
class PreferencesFactory : public QRLRecordingInterfaceFactory
{
public:
    using QRLRecordingInterfaceFactory::QRLRecordingInterfaceFactory;
    // Ownership goes to the caller and a plain pointer stays here, usable only while the caller
    // keeps the window. Unlike the base version, this one adds no "preferences:new" entry.
    std::unique_ptr<QRLPreferencesWindow> make_preferences_window_controller() override
    {
        auto made = std::make_unique<QRLPreferencesWindowController>();
        preferences = made.get();
        return made;
    }
    QRLPreferencesWindowController *preferences = nullptr;
};

} // namespace

class tst_QRLAccountPreferencesViewController : public QObject
{
    Q_OBJECT

    QRLDevService service;

private Q_SLOTS:
    // If the service does not start, QTest runs none of the test functions.
    void initTestCase() { QVERIFY2(service.start(), qPrintable(service.error())); }

    // Runs after each test function, a failed one too, so key files under the ssh path do not
    // carry over.
    void cleanup() { QDir(QRLSSHKeyPair::ssh_path()).removeRecursively(); }

    void sign_out_button_ends_in_the_welcome_window()
    {
        QRLSettingsRecord settings = settings_for(service.host());
        qrl_install_settings(settings);
        install_store(false);
        {
            // A session in the keychain, as an earlier sign-in leaves it.
            QRLAPI api;
            Completion done;
            // The client goes out of scope after this, so the controller below has to pick the
            // session up from the store.
            api.sign_in(QStringLiteral("demo"), QStringLiteral("demo"), done.handler());
            QTRY_COMPARE_WITH_TIMEOUT(done.calls, 1, 15000);
            QVERIFY(!done.error);
        }
        auto calls = std::make_shared<QStringList>();
        auto factory = std::make_unique<PreferencesFactory>(calls);
        // Taken before the move, since factory is empty afterwards. The object itself lives on in
        // the controller.
        PreferencesFactory *windows = factory.get();
        QRLAppController controller(std::move(factory));
        // Restoring the session and loading the user take time; the labels checked below need the
        // loaded user.
        QTRY_VERIFY_WITH_TIMEOUT(controller.current_user()->id().isValid(), 15000);

        controller.open_preferences_window();
        // Set only once the controller has asked the factory for the window, so it must be read
        // after the open call.
        QRLPreferencesWindowController *preferences = windows->preferences;
        QVERIFY(preferences);
        preferences->show_account_preferences_view();
        QRLAccountPreferencesViewController *pane =
            preferences->account_preferences_view_controller();
        QCOMPARE(preferences->content_view(), pane->view());
        QCOMPARE(pane->ui()->userLabel->text(), QStringLiteral("demo (Demo User)"));
        QCOMPARE(pane->ui()->emailLabel->text(), QStringLiteral("demo@quarlo.test"));

        QTest::mouseClick(pane->ui()->signOutButton, Qt::LeftButton);
        // This is the last of the calls expected below, so waiting for it makes the list complete
        // before the comparison.
        QTRY_VERIFY_WITH_TIMEOUT(calls->contains(QStringLiteral("welcome:show")), 15000);
        // Drops entries of other windows and keeps the order: the menu set up at start is torn
        // down before the welcome window shows.
        QCOMPARE(calls->filter(QRegularExpression(QStringLiteral("^(menu|welcome):")))
                     .join(QLatin1Char(',')),
                 QStringLiteral("menu:setup,menu:teardown,welcome:show"));
        QVERIFY(!controller.api()->signed_in());
        // Closing must hide the window without destroying its controller, as this check and the
        // pane's labels below still use it.
        QVERIFY(!preferences->window()->isVisible());
        // The pane no longer names anybody.
        QTRY_COMPARE(pane->ui()->userLabel->text(), QString());
        // Needs no wait of its own, because the line above has already waited for the pane to be
        // cleared.
        QVERIFY(pane->ui()->emailLabel->text().isEmpty());
    }
};

QRL_TEST_MAIN(tst_QRLAccountPreferencesViewController)
#include "tst_QRLAccountPreferencesViewController.moc"
