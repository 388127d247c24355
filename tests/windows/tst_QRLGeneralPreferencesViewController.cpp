// The General pane: its switches start from the preferences, write them only when they change
// and take effect at once (login item, debug log, notifications); the licences window is one.
#include "QRLApp.h"
#include "QRLCapturedStderr.h"
#include "QRLGeneralPreferencesViewController.h"
#include "QRLKeyValueStore.h"
#include "QRLLicensesWindowController.h"
#include "QRLLog.h"
#include "QRLManagedSSHConfig.h"
#include "QRLNotificationService.h"
#include "QRLNotifier.h"
#include "QRLPaths.h"
#include "QRLPreferences.h"
#include "QRLSettings.h"
#include "QRLTestMain.h"
#include "QRLXdgAutostart.h"
#include "ui_GeneralPreferencesView.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUuid>

// Each pane here is a local object, made after its test has put the store into the state it needs.
// init() gives every test function and every data row an empty store and no autostart entry; only
// the notification service and the installed version string last from test to test.
class tst_QRLGeneralPreferencesViewController : public QObject
{
    Q_OBJECT

private:
    // Started once in initTestCase() and shared by all tests, so a test that takes it off the bus
    // has to put it back.
    QRLNotificationService notifications;

    // The path comes from the class that writes the entry, so the checks look at the same file as
    // the login item switch.
    static QString autostart_entry() { return QRLXdgAutostart().entry_path(); }
    // The lookup is by object name and type: the names used in the tests have to match those in
    // the form, since findChild() returns nullptr for any other.
    static QCheckBox *check_box(QRLGeneralPreferencesViewController &pane, const QString &name)
    {
        return pane.view()->findChild<QCheckBox *>(name);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The service has to be on the bus before a pane is made, because the notifications switch
        // can be used only while one is there.
        QVERIFY2(notifications.start(), qPrintable(notifications.error()));
        // switches_start_from_the_store() compares the pane's version label with this string.
        QRLSettingsRecord settings;
        settings.version = QStringLiteral("v1.4 (abc123)");
        qrl_install_settings(settings);
    }

    void init()
    {
        // A new file each time: QSettings caches the contents of files it has read.
        qrl_install_store(std::make_unique<QRLKeyValueStore>(
            QRLTest::home() + QStringLiteral("/store-") +
            QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".json")));
        // The entry lies outside the store, so a new store does not clear it. One left by an
        // earlier test would fail the checks that none exists.
        QFile::remove(autostart_entry());
    }

    void switches_start_from_the_store_data()
    {
        // QVariant instead of bool, so that a row can also hold an invalid value for a key that is
        // not stored.
        QTest::addColumn<QVariant>("debug");
        QTest::addColumn<QVariant>("login_item");
        QTest::addColumn<QVariant>("notify");
        QTest::addColumn<QList<bool>>("checked"); // debug, login item, notifications
        // The defaults differ: without a stored value debug logging is off, while the login item
        // and notifications are on.
        QTest::addRow("nothing stored: the defaults")
            << QVariant() << QVariant() << QVariant() << QList<bool>{false, true, true};
        QTest::addRow("all on") << QVariant(true) << QVariant(true) << QVariant(true)
                                << QList<bool>{true, true, true};
        // The stored false has to win over the login item's default of true.
        QTest::addRow("mixed") << QVariant(true) << QVariant(false) << QVariant(true)
                               << QList<bool>{true, false, true};
        QTest::addRow("all off") << QVariant(false) << QVariant(false) << QVariant(false)
                                 << QList<bool>{false, false, false};
    }
    void switches_start_from_the_store()
    {
        QFETCH(QVariant, debug);
        QFETCH(QVariant, login_item);
        QFETCH(QVariant, notify);
        QFETCH(QList<bool>, checked);
        QRLPreferences::set_value(QRLPreferences::Debug, debug);
        QRLPreferences::set_value(QRLPreferences::AddAsLoginItem, login_item);
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, notify);

        QRLGeneralPreferencesViewController pane;
        QCOMPARE(pane.title(), QStringLiteral("General"));
        QCOMPARE(check_box(pane, "debugEnabledCheckBox")->isChecked(), checked[0]);
        QCOMPARE(check_box(pane, "addAsLoginItemCheckBox")->isChecked(), checked[1]);
        QCOMPARE(check_box(pane, "showDesktopNotificationsCheckBox")->isChecked(), checked[2]);
        QCOMPARE(pane.ui()->versionLabel->text(), QStringLiteral("v1.4 (abc123)"));
        // Opening the pane changes nothing.
        QCOMPARE(QRLPreferences::stored(QRLPreferences::Debug), debug);
        // In the rows where the login item box is checked there is still no entry: showing the
        // switch as on does not apply it.
        QVERIFY(!QFile::exists(autostart_entry()));
    }

    void a_switch_writes_its_key_only_when_it_changes_data()
    {
        QTest::addColumn<QString>("check_box");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("key");
        // The one row whose property and key have different names, and so the one for which the
        // last check of the test runs.
        QTest::addRow("debug logging") << "debugEnabledCheckBox"
                                       << "debug_enabled"
                                       << "debug";
        QTest::addRow("start at login") << "addAsLoginItemCheckBox"
                                        << "add_as_login_item"
                                        << "add_as_login_item";
        QTest::addRow("notifications") << "showDesktopNotificationsCheckBox"
                                       << "show_desktop_notifications"
                                       << "show_desktop_notifications";
        QTest::addRow("every completed sync") << "notifyEverySyncCheckBox"
                                              << "notify_every_sync"
                                              << "notify_every_sync";
    }
    void a_switch_writes_its_key_only_when_it_changes()
    {
        QFETCH(QString, check_box);
        QFETCH(QString, property);
        QFETCH(QString, key);
        const bool is_login_item = key == QLatin1String("add_as_login_item");
        // (The switch for every completed sync can be used while notifications are on.)
        qrl_store()->write(QStringLiteral("show_desktop_notifications"), true);
        // Written before the pane is made, so the box starts unchecked. In the row for
        // show_desktop_notifications this replaces the true written just above, so the order of
        // the two writes matters.
        qrl_store()->write(key, false);
        QRLGeneralPreferencesViewController pane;
        QCheckBox *box = this->check_box(pane, check_box);

        // Setting what it already shows writes nothing: a value put there behind the pane's
        // back stays.
        qrl_store()->write(key, QStringLiteral("untouched"));
        // setProperty() returns true only for a declared property, so this also fails if the pane
        // has none of that name.
        QVERIFY(pane.setProperty(property.toLatin1(), false));
        QCOMPARE(qrl_store()->read(key), QVariant(QStringLiteral("untouched")));
        QVERIFY(!QFile::exists(autostart_entry()));

        // The box starts unchecked, so the first click gives true and the second false. The first
        // also replaces the string put into the store above, and the second has to remove the
        // autostart entry again.
        for (const bool value : {true, false}) {
            box->click();
            QCOMPARE(box->isChecked(), value);
            QCOMPARE(pane.property(property.toLatin1()).toBool(), value);
            QCOMPARE(qrl_store()->read(key), QVariant(value));
            // Only the login item switch touches the login items.
            QCOMPARE(QFile::exists(autostart_entry()), is_login_item && value);
            // An entry that starts some other program would pass the check above, so its target is
            // compared as well.
            if (is_login_item && value)
                QCOMPARE(QRLXdgAutostart::exec_target(autostart_entry()),
                         QRLPaths::executable_path());
        }
        // The value must not be filed under the property's name: for debug_enabled the key is
        // debug, and reading debug_enabled gives nothing. Where both names are equal the loop has
        // just written that key.
        if (property != key)
            QVERIFY(!qrl_store()->read(property).isValid());
    }

    void debug_switch_takes_effect_in_the_log_at_once()
    {
        // Stored before the pane is made, so that the first click turns logging on and the second
        // turns it off.
        QRLPreferences::set_value(QRLPreferences::Debug, false);
        QRLGeneralPreferencesViewController pane;
        QCheckBox *box = check_box(pane, "debugEnabledCheckBox");
        // Logs the probe anew on each call and returns what reached stderr, so each call shows the
        // effect of the switch at that moment.
        const auto logged = [] { return captured_stderr([] { qrl_log("preferences probe"); }); };
        QVERIFY(!logged().contains("preferences probe"));
        box->click();
        QVERIFY(logged().contains("preferences probe"));
        box->click();
        QVERIFY(!logged().contains("preferences probe"));
    }

    void notifications_switch_follows_the_service_and_gates_notifications()
    {
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, true);
        // One notifier is kept through both clicks, so it has to follow the preference and not
        // what it was when the notifier was made.
        QRLNotifier notifier;
        QRLGeneralPreferencesViewController pane;
        QVERIFY(pane.notification_center_available());
        QCheckBox *box = check_box(pane, "showDesktopNotificationsCheckBox");
        QVERIFY(box->isEnabled());
        // The view is not shown in this test, so isVisible() would be false for any label in it;
        // isHidden() tells whether the label itself is hidden.
        QVERIFY(pane.ui()->notificationsUnavailableLabel->isHidden());

        QCheckBox *every_sync = check_box(pane, "notifyEverySyncCheckBox");
        QVERIFY(every_sync->isEnabled());
        box->click();
        QVERIFY(!notifier.notify(QStringLiteral("switched off")).isValid());
        QVERIFY(!every_sync->isEnabled()); // nothing to refine while nothing is shown
        box->click();
        QVERIFY(every_sync->isEnabled());
        QVERIFY(notifier.notify(QStringLiteral("switched on")).isValid());
        // The notification arrives over the bus, so it is waited for. The list has to hold this
        // summary alone, which also shows that "switched off" did not reach the service.
        QTRY_COMPARE(notifications.summaries(), QStringList{QStringLiteral("switched on")});

        // Without a notification service on the bus the switch cannot be used.
        QVERIFY(notifications.set_registered(false));
        // Made while no service is registered; the checks below expect it to keep that state after
        // the service is back.
        QRLGeneralPreferencesViewController without;
        // Put back before the checks, because a failed check returns from the test and the service
        // is shared.
        QVERIFY(notifications.set_registered(true));
        QVERIFY(!without.notification_center_available());
        QVERIFY(!check_box(without, "showDesktopNotificationsCheckBox")->isEnabled());
        QVERIFY(!without.ui()->notificationsUnavailableLabel->isHidden());
    }

    // The SSH configuration switch turns the app's entries on and off; when ~/.ssh/config may
    // not be written, the pane shows the line to add by hand. Without the feature, nothing shows.
    void ssh_config_switch_and_the_line_to_add_by_hand()
    {
        {
            QRLGeneralPreferencesViewController pane;
            // Called for its effect alone: ui() is used only after the view has been asked for.
            pane.view();
            QVERIFY(pane.ui()->manageSSHConfigCheckBox->isHidden());
            QVERIFY(pane.ui()->sshConfigIncludeLineEdit->isHidden());
        }
        QTemporaryDir dir;
        // Both paths lie in the temporary directory, which keeps the test away from the real
        // ~/.ssh/config.
        const QRLManagedSSHConfig::Paths paths{dir.filePath(QStringLiteral("Quarlo/ssh_config")),
                                               dir.filePath(QStringLiteral("ssh/config"))};
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("ssh"))));
        // Makes the user's file a symbolic link, the case in which the pane has to offer the line
        // to add by hand.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere")), paths.user_config));
        // The pane gets at the configuration through the installed app, so an app with just this
        // one member is enough.
        struct App : QRLAppInterface
        {
            // Not owned: it points to a local object of the test.
            QRLManagedSSHConfig *config = nullptr;
            QRLManagedSSHConfig *ssh_config() const override { return config; }
        } app;
        QRLManagedSSHConfig config(nullptr, nullptr, nullptr, nullptr, paths);
        app.config = &config;
        qrl_install_app(&app);

        QRLGeneralPreferencesViewController pane;
        // Shown for real, because isVisible() is true only for widgets inside a visible window.
        pane.view()->show();
        QCheckBox *check = pane.ui()->manageSSHConfigCheckBox;
        // Nothing in this test has stored the preference, so the switch starts out on.
        QVERIFY(check->isChecked());
        QVERIFY(pane.ui()->sshConfigIncludeLineEdit->isVisible());
        // With a managed file /tmp/x/Quarlo/ssh_config the line reads "Include
        // /tmp/x/Quarlo/ssh_config".
        QCOMPARE(pane.ui()->sshConfigIncludeLineEdit->text(),
                 QStringLiteral("Include ") + paths.managed_file);
        QVERIFY(pane.ui()->sshConfigManualLabel->text().contains(
            QStringLiteral("it is a symbolic link")));

        check->click();
        QVERIFY(!config.enabled());
        QCOMPARE(QRLPreferences::value(QRLPreferences::ManageSSHConfig), QVariant(false));
        QVERIFY(!pane.ui()->sshConfigIncludeLineEdit->isVisible());
        // The app is a local object, so the global pointer has to be cleared before it goes out of
        // scope.
        qrl_install_app(nullptr);
    }

    void licenses_button_opens_one_window()
    {
        QRLGeneralPreferencesViewController pane;
        // The controller is not made with the pane but on the first click.
        QVERIFY(!pane.licences_window_controller());
        pane.view();
        QPushButton *button = pane.ui()->licensesButton;
        button->click();
        QRLLicensesWindowController *first = pane.licences_window_controller();
        QVERIFY(first);
        QVERIFY(first->window()->isVisible());
        first->close();
        button->click();
        // Closing the window keeps its controller, so the second click shows the same one again.
        QCOMPARE(pane.licences_window_controller(), first);
        QVERIFY(first->window()->isVisible());
    }
};

QRL_TEST_MAIN(tst_QRLGeneralPreferencesViewController)
#include "tst_QRLGeneralPreferencesViewController.moc"
