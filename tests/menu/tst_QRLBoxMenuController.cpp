#include "QRLBoxMenuController.h"
#include "QRLImages.h"
#include "QRLManagedSSHConfig.h"
#include "QRLMenuTestApp.h"
#include "QRLPreferences.h"
#include "QRLRecordingDesktop.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <thread>

// A box's submenu against the dev service: the items follow the box, every action sends its
// request, a transition shows at once and ends with the box's next state, a refused action
// is reported with the service's words.
class tst_QRLBoxMenuController : public QObject
{
    Q_OBJECT

private:
    // Declared before the app, so it is destroyed after it: members go in reverse order, and the
    // app is signed in to this service.
    QRLDevService service;
    std::unique_ptr<QRLMenuTestApp> app;
    // Menus take its address. init() resets it by assignment, which keeps the address and drops
    // the recordings and settings of the test before.
    QRLRecordingDesktop desktop;

    // Looks the box up on every call, so after init() has cleared the list no old box is held
    // here. Tests pass box(1) to a menu and then change box(1) again; they rely on both lookups
    // giving the same object.
    std::shared_ptr<QRLBox> box(qint64 id) const { return app->boxes()->find_box_by_id(id); }
    bool enabled(QRLBoxMenuController &menu, const char *name) const
    {
        // The item is dereferenced without a check, so the name has to be one the menu knows.
        return menu.item(QLatin1String(name))->isEnabled();
    }
    // A running box that carries its stand-in tunnels and file sync.
    std::shared_ptr<QRLBox> box_with_objects() const
    {
        app->with_box_objects = true;
        // Built here and not taken from the app's list: it has id 1 like the service's "web", but
        // box(1) is a different object, and changing one leaves the other as it is.
        auto box =
            std::make_shared<QRLBox>(QJsonObject{{"id", 1}, {"name", "web"}, {"state", "running"}});
        app->with_box_objects = false;
        return box;
    }
    QString state_line(QRLBoxMenuController &menu) const
    {
        // Reads "State: ..." for a settled box and the transition's own text while one is running,
        // so the tests use it to tell the two apart.
        return menu.item(QStringLiteral("state"))->text();
    }

private Q_SLOTS:
    void initTestCase()
    {
        service.box_start_delay = std::chrono::milliseconds(300);
        // Runs once for the whole class. The error text goes into the failure message, and Qt Test
        // runs none of the tests when this step fails, so they can use the app without checking
        // it.
        const QString error = QRLMenuTest::start_signed_in(service, app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // Qt Test calls this before every test function and again before every data row, so rows
    // cannot see each other's changes.
    void init()
    {
        // Fresh boxes each time, with the seed's states.
        app->boxes()->clear();
        // The states are put back before the fetch because the fetch is what carries them into the
        // new boxes. Tests that start, stop or restart a box leave the service changed. Box 3 is
        // not reset, and no test here uses it.
        QVERIFY(service.set_box_state(1, QStringLiteral("running")));
        QVERIFY(service.set_box_state(2, QStringLiteral("stopped")));
        QVERIFY(QRLMenuTest::fetch_boxes(*app));
        desktop = {};
        // Cleared after the fetch, so a test's request log does not begin with the fetch made
        // here.
        service.clear_request_log();
        service.clear_analytics_events();
    }

    void items_follow_the_box_state_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("enabled_items");
        const QStringList access{"open_shell", "open_web_ide"};
        QTest::addRow("running") << "running"
                                 << "State: Running"
                                 << (access + QStringList{"restart", "shut_down"});
        QTest::addRow("stopped") << "stopped"
                                 << "State: Stopped" << QStringList{"start"};
        QTest::addRow("suspended") << "suspended"
                                   << "State: Suspended" << QStringList{};
        QTest::addRow("starting") << "starting"
                                  << "State: Starting" << QStringList{};
        QTest::addRow("restarting") << "restarting"
                                    << "State: Restarting" << QStringList{};
    }
    void items_follow_the_box_state()
    {
        QFETCH(QString, state);
        QFETCH(QString, line);
        QFETCH(QStringList, enabled_items);
        QRLBoxMenuController menu(box(1), &desktop);
        QCOMPARE(menu.menu_item()->text(), QStringLiteral("web"));
        // Set on the local box only, with no request to the service. That way passing states such
        // as "restarting" can be checked without having to catch the service in them.
        box(1)->set_state(state);
        QCOMPARE(state_line(menu), line);
        QStringList enabled_now;
        // Asks for more names than any row expects, so an item that is enabled by mistake makes
        // the list longer and fails the comparison.
        for (const char *name : {"open_shell", "open_web_ide", "start", "restart", "shut_down",
                                 "tunneling", "file_sync", "sync_now"})
            if (enabled(menu, name))
                enabled_now << QLatin1String(name);
        QCOMPARE(enabled_now, enabled_items);
        // Only a suspended box offers its page on the website, where it can be resumed.
        QAction *box_page = menu.item(QStringLiteral("open_box_page"));
        QCOMPARE(box_page->isVisible(), state == QStringLiteral("suspended"));
        if (box_page->isVisible()) {
            box_page->trigger();
            // The address may be opened only after the trigger has returned, so the test keeps the
            // event loop running until it is there.
            QTRY_COMPARE_WITH_TIMEOUT(desktop.opened_urls.size(), 1, 20000);
            // The redirect target is percent-encoded inside the address. Decoding the whole
            // address first lets the check name the target plainly, with its "/" and "#".
            const QString opened = QUrl::fromPercentEncoding(desktop.opened_urls[0].toUtf8());
            QVERIFY2(opened.endsWith(QStringLiteral("redirect_to=/app#/boxes/1")),
                     qPrintable(opened));
        }
        box(1)->set_name(QStringLiteral("web 2"));
        QCOMPARE(menu.menu_item()->text(), QStringLiteral("web 2"));
    }

    // The entry follows the box from the start; its submenu's items are made when it first
    // opens, once, already showing the box as it is then.
    void the_submenu_is_filled_when_it_first_opens()
    {
        QRLBoxMenuController menu(box(1), &desktop);
        // Looks at the submenu's own actions and not at menu.item(), which the other tests use
        // without opening the submenu. The same check is repeated below, to show that name, state
        // and icon changes alone do not fill it.
        QVERIFY(menu.submenu()->actions().isEmpty());
        box(1)->set_name(QStringLiteral("web 2"));
        box(1)->set_state(QStringLiteral("stopped"));
        QCOMPARE(menu.menu_item()->text(), QStringLiteral("web 2"));
        // QIcon has no comparison of its own, so both icons are rendered at 16 pixels and the
        // images are compared.
        const auto shows = [&](const char *image) {
            return menu.menu_item()->icon().pixmap(16).toImage() ==
                   QRLImages::named(QLatin1String(image)).pixmap(16).toImage();
        };
        QVERIFY(shows("state-red"));
        // The order of precedence: the stopped box is red, a transition covers that with yellow,
        // and stale covers both with gray. Stale is set while the transition is still on, which is
        // what proves it wins.
        menu.set_transition(QRLBoxMenuController::starting());
        QVERIFY(shows("state-yellow"));
        menu.set_stale(true);
        QVERIFY(shows("state-gray"));
        // Both covers are taken off before the icon is checked again; red then shows that the
        // box's own state was kept underneath.
        menu.set_stale(false);
        menu.set_transition(QString());
        QVERIFY(shows("state-red"));
        QVERIFY(menu.submenu()->actions().isEmpty());

        // Emitted by hand, this does what opening the submenu would do, without putting a window
        // on the screen.
        Q_EMIT menu.submenu()->aboutToShow();
        const qsizetype items = menu.submenu()->actions().size();
        QVERIFY(items > 10);
        // The box was stopped before this item existed, so the text must come from the box as it
        // is now and not from a change signal.
        QCOMPARE(menu.submenu()->actions().first()->text(), QStringLiteral("State: Stopped"));
        QVERIFY(enabled(menu, "start"));
        // A second opening must keep the count: filling the submenu again would double its items.
        Q_EMIT menu.submenu()->aboutToShow();
        QCOMPARE(menu.submenu()->actions().size(), items);
        // Made, the items follow the box as before.
        box(1)->set_state(QStringLiteral("running"));
        QCOMPARE(state_line(menu), QStringLiteral("State: Running"));
        QVERIFY(!enabled(menu, "start"));
    }

    void actions_send_their_requests_data()
    {
        // Start uses box 2, which init() leaves stopped; the other two use box 1, which it leaves
        // running. Note that "shut_down" goes to the path ending in "stop", so item name and path
        // are separate columns.
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("transition");
        QTest::addColumn<QString>("event");
        QTest::addRow("start") << qint64(2) << "start"
                               << "/api/v0/boxes/2/start" << QRLBoxMenuController::starting()
                               << "Mac App Started Box";
        QTest::addRow("restart") << qint64(1) << "restart"
                                 << "/api/v0/boxes/1/restart" << QRLBoxMenuController::restarting()
                                 << "Mac App Restarted Box";
        QTest::addRow("shut down")
            << qint64(1) << "shut_down"
            << "/api/v0/boxes/1/stop" << QRLBoxMenuController::shutting_down()
            << "Mac App Shut Down Box";
    }
    void actions_send_their_requests()
    {
        QFETCH(qint64, id);
        QFETCH(QString, action);
        QFETCH(QString, path);
        QFETCH(QString, transition);
        QFETCH(QString, event);
        QRLBoxMenuController menu(box(id), &desktop);
        // Triggering a disabled QAction does nothing, so this also proves that the item is enabled
        // for the box's state.
        menu.item(action)->trigger();

        // At once: the transition, and no further action until the service has answered.
        QCOMPARE(state_line(menu), transition);
        QCOMPARE(menu.menu_item()->icon().isNull(), false);
        for (const char *name : {"start", "restart", "shut_down"})
            QVERIFY2(!enabled(menu, name), name);

        // The request leaves through the event loop, so it is waited for. Requiring exactly one
        // also catches a request sent twice.
        QTRY_COMPARE_WITH_TIMEOUT(QRLApiTest::requests_to(service, path).size(), 1, 20000);
        QCOMPARE(QRLApiTest::requests_to(service, path).at(0)[QLatin1String("method")].toString(),
                 QStringLiteral("PUT"));
        // The transition lasts until the service reports the box's state (push or polling).
        QCOMPARE(state_line(menu), transition);
        // Each round of the wait fetches the list again and looks at the transition only if the
        // fetch succeeded. The test therefore does not depend on a push arriving or on the app's
        // polling interval.
        QTRY_VERIFY_WITH_TIMEOUT(QRLMenuTest::fetch_boxes(*app) && menu.transition().isEmpty(),
                                 20000);
        QVERIFY(state_line(menu) != transition);
        // Checks only the prefix: which state the service reports first after the answer depends
        // on timing.
        QVERIFY(state_line(menu).startsWith(QStringLiteral("State: ")));
        QCOMPARE(menu.transition(), QString());
        // Compares the whole list, so one event with this box's id must be there and no other. The
        // parentheses around the list keep its commas from splitting the macro's arguments.
        QTRY_COMPARE_WITH_TIMEOUT(QRLMenuTest::events(service),
                                  (QList<QPair<QString, qint64>>{{event, id}}), 20000);
    }

    void a_refused_action_ends_the_transition_with_the_services_message()
    {
        QRLBoxMenuController menu(box(2), &desktop);
        QSignalSpy failed(&menu, &QRLBoxMenuController::action_failed);
        // The refusal is tied to the start path, so another request, such as the one carrying the
        // usage event, does not use it up.
        QVERIFY(service.fail_next_requests(1, 409, QStringLiteral("/api/v0/boxes/2/start")));
        menu.item(QStringLiteral("start"))->trigger();
        QCOMPARE(state_line(menu), QRLBoxMenuController::starting());
        QVERIFY(failed.wait(20000));
        QVERIFY(!failed.at(0).at(0).toString().isEmpty());
        // The box itself was never changed, only covered by the transition. Once that ends, the
        // old state line is back and start can be tried again.
        QCOMPARE(state_line(menu), QStringLiteral("State: Stopped"));
        QVERIFY(enabled(menu, "start"));
        // The refused attempt is counted too: the event stands for the request the user made, not
        // for its success.
        QTRY_COMPARE_WITH_TIMEOUT(QRLMenuTest::events(service).size(), 1, 20000);
    }

    void the_box_is_really_refused_in_the_wrong_state()
    {
        // The service says why: the box is not stopped.
        QRLBoxMenuController menu(box(1), &desktop);
        QSignalSpy failed(&menu, &QRLBoxMenuController::action_failed);
        menu.start(); // the item is disabled; the action itself still asks
        QVERIFY(failed.wait(20000));
        // init() left box 1 running, so this refusal comes from the service's own check. The exact
        // comparison shows that its words reach the signal unaltered.
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("the box is running"));
        QTRY_COMPARE_WITH_TIMEOUT(QRLMenuTest::events(service).size(), 1, 20000);
    }

    void shell_and_web_ide()
    {
        QRLBoxMenuController menu(box(1), &desktop);
        menu.item(QStringLiteral("open_shell"))->trigger();
        // OpenSSH in a terminal, with the tunnels' login and known-hosts file.
        QCOMPARE(desktop.terminal_commands.size(), 1);
        // The command is a list of separate arguments, so first, last and the checks between them
        // look at whole arguments and no quoting is involved.
        const QStringList command = desktop.terminal_commands.first();
        QCOMPARE(command.first(), QStringLiteral("ssh"));
        QCOMPARE(command.last(), QStringLiteral("quarlo@127.0.0.1"));
        // Takes the argument after "-p". If "-p" were missing, indexOf would give -1 and the
        // argument at 0, "ssh", would be compared with the port, so the test fails cleanly without
        // reading past the list.
        QCOMPARE(command.at(command.indexOf(QStringLiteral("-p")) + 1), box(1)->port().toString());
        QVERIFY(command.contains(QStringLiteral("UserKnownHostsFile=") + QDir::homePath() +
                                 QStringLiteral("/.ssh/known_hosts")));

        menu.item(QStringLiteral("open_web_ide"))->trigger();
        // Opening the web IDE first asks the service for a sign-in token, and that request is what
        // shows here that the item did its work.
        QTRY_COMPARE_WITH_TIMEOUT(
            QRLApiTest::requests_to(service, QStringLiteral("/api/v0/user/sign_in_token")).size(),
            1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(QRLMenuTest::events(service),
                                  (QList<QPair<QString, qint64>>{{"Mac App Opened Shell", 1},
                                                                 {"Mac App Opened Web IDE", 1}}),
                                  20000);
    }

    // No terminal, no browser: a message with the command or the address to copy.
    void failed_opens_show_what_to_copy()
    {
        // Makes the desktop turn down what it is asked to open. The next init() replaces the
        // desktop and so undoes this.
        desktop.handles = false;
        QRLBoxMenuController menu(box(1), &desktop);
        menu.open_shell();
        // The terminal is tried during the call, so its message is there at once. The web IDE's
        // message below has to be waited for.
        QCOMPARE(desktop.messages.size(), 1);
        QCOMPARE(desktop.messages[0].title, QStringLiteral("No Terminal Found"));
        // Here the command is a single line of text to paste, unlike the argument list a terminal
        // is given. Only its two ends are checked, since the port between them belongs to the box.
        QVERIFY2(desktop.messages[0].copyable.startsWith(QStringLiteral("ssh ")) &&
                     desktop.messages[0].copyable.endsWith(QStringLiteral(" quarlo@127.0.0.1")),
                 qPrintable(desktop.messages[0].copyable));

        menu.open_web_ide();
        QTRY_COMPARE_WITH_TIMEOUT(desktop.messages.size(), 2, 20000);
        // The address to copy is exactly the service's host followed by the box's IDE path, with
        // nothing added.
        QCOMPARE(desktop.messages[1].copyable, service.host() + box(1)->web_ide_path());
    }

    void switches_stay_off_without_the_per_box_objects()
    {
        // This box came from the list while with_box_objects was false, so both factories gave it
        // nullptr. The menu has to cope with that: the items exist, but are disabled and
        // unchecked.
        QRLBoxMenuController menu(box(1), &desktop);
        for (const char *name : {"tunneling", "file_sync", "sync_now"}) {
            QVERIFY2(!enabled(menu, name), name);
            QVERIFY2(!menu.item(QLatin1String(name))->isChecked(), name);
        }
    }

    void switches_drive_the_per_box_objects()
    {
        const std::shared_ptr<QRLBox> with_objects = box_with_objects();
        QRLBoxMenuController menu(with_objects, &desktop);
        // The app's factories create exactly these types, which is what makes the casts valid. A
        // null pointer stays null through the cast and is caught by the check after it.
        auto *tunnels = static_cast<QRLTunnelsStandIn *>(with_objects->ssh_tunnels());
        auto *sync = static_cast<QRLFileSyncStandIn *>(with_objects->file_sync());
        QVERIFY(tunnels && sync);

        QAction *tunneling = menu.item(QStringLiteral("tunneling"));
        QVERIFY(tunneling->isEnabled());
        // Each trigger flips the switch, so the first turns forwarding on and the second turns it
        // off again.
        tunneling->trigger();
        QVERIFY(tunnels->enabled());
        tunneling->trigger();
        QVERIFY(!tunnels->enabled());
        // The check mark follows the object, whoever changes it.
        tunnels->set_enabled(true);
        QVERIFY(tunneling->isChecked());

        // Sync now needs both the switch and a running box. The box runs from the start, so
        // turning the switch on is what enables it here; further down the switch stays on and
        // stopping the box disables it.
        QVERIFY(!enabled(menu, "sync_now"));
        menu.item(QStringLiteral("file_sync"))->trigger();
        QVERIFY(sync->enabled());
        QVERIFY(enabled(menu, "sync_now"));
        menu.item(QStringLiteral("sync_now"))->trigger();
        QCOMPARE(sync->task.syncs, 1);
        // Only sync now is an event; the switches are not.
        QTRY_COMPARE_WITH_TIMEOUT(QRLMenuTest::events(service),
                                  (QList<QPair<QString, qint64>>{{"Mac App Forced File Sync", 1}}),
                                  20000);
        with_objects->set_state(QStringLiteral("stopped"));
        QVERIFY(!enabled(menu, "sync_now"));
    }

    // The sync's line follows the one status signal of the box's file sync, whatever changes in
    // it, and shows only while sync is on.
    void the_sync_line_follows_the_status()
    {
        const std::shared_ptr<QRLBox> with_objects = box_with_objects();
        auto *sync = static_cast<QRLFileSyncStandIn *>(with_objects->file_sync());
        QVERIFY(sync);
        QRLBoxMenuController menu(with_objects, &desktop);
        QAction *line = menu.item(QStringLiteral("sync_state"));
        QVERIFY(!line->isVisible());

        // Writing the fields sends no signal. They are set first, and set_enabled(true) then emits
        // the signals, so the line is built once from the complete status.
        sync->task.status.state = QRLFileSyncStatus::State::Monitoring;
        sync->task.status.ignored = 3;
        sync->set_enabled(true);
        QVERIFY(line->isVisible());
        QCOMPARE(line->text(), QStringLiteral("    Watching · not synced yet · 3 ignored"));
        sync->task.status.state = QRLFileSyncStatus::State::Error;
        // The ignored count is still 3, but the error text takes the place of the whole line and
        // the count is left out.
        sync->task.status.error_message = QStringLiteral("Lost connection with the server");
        Q_EMIT sync->status_changed();
        QCOMPARE(line->text(), QStringLiteral("    Sync failed: Lost connection with the server"));
        // From another thread, as the task's state may change: it arrives on the menu's.
        sync->task.status.state = QRLFileSyncStatus::State::Syncing;
        // join() waits until the emitting thread has ended, so the test and that thread do not use
        // the object at the same time. The signal still has to pass through the event loop of the
        // menu's thread, which is why the text is waited for.
        std::thread([sync] { Q_EMIT sync->status_changed(); }).join();
        QTRY_COMPARE(line->text(), QStringLiteral("    Syncing… · 3 ignored"));
        sync->set_enabled(false);
        QVERIFY(!line->isVisible());
    }

    // The forwarding's line and the host-key item follow the one status signal of the box's
    // forwarding; the line shows only while forwarding is on, the item whenever the key changed.
    void the_forwarding_lines_follow_the_status_data()
    {
        using State = QRLTunnelStatus::State;
        QTest::addColumn<bool>("enabled");
        // Carried as an int and cast back to the enum in the test.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("host_key_changed");
        // An empty text means that the line must be hidden. "off" and "waiting" have the same
        // state, Disconnected, and differ only in the switch, which decides between a hidden line
        // and "waits for the box to run".
        QTest::addColumn<QString>("line");
        const QString changed = QStringLiteral("The box's host key has changed.");
        QTest::addRow("off") << false << int(State::Disconnected) << "" << false << "";
        QTest::addRow("waiting") << true << int(State::Disconnected) << "" << false
                                 << "Forwarding: waits for the box to run";
        QTest::addRow("connecting")
            << true << int(State::Connecting) << "" << false << "Forwarding: connecting…";
        QTest::addRow("connected")
            << true << int(State::Connected) << "" << false << "Forwarding: connected";
        QTest::addRow("failed") << true << int(State::Error) << "Connection lost." << false
                                << "Forwarding failed: Connection lost.";
        QTest::addRow("host key changed")
            << true << int(State::Error) << changed << true << "Forwarding failed: " + changed;
        // Shows that the two items are independent: with forwarding off the line is hidden, yet
        // the changed key still has to be offered for forgetting.
        QTest::addRow("host key changed, off")
            << false << int(State::Disconnected) << changed << true << "";
    }

    void the_forwarding_lines_follow_the_status()
    {
        QFETCH(bool, enabled);
        QFETCH(int, state);
        QFETCH(QString, error);
        QFETCH(bool, host_key_changed);
        QFETCH(QString, line);
        const std::shared_ptr<QRLBox> with_objects = box_with_objects();
        auto *tunnels = static_cast<QRLTunnelsStandIn *>(with_objects->ssh_tunnels());
        QVERIFY(tunnels);
        QRLBoxMenuController menu(with_objects, &desktop);
        QAction *tunnel_state = menu.item(QStringLiteral("tunnel_state"));
        QAction *forget = menu.item(QStringLiteral("forget_host_key"));
        QVERIFY(!tunnel_state->isVisible() && !forget->isVisible());

        tunnels->set_enabled(enabled);
        QRLTunnelStatus status;
        status.state = QRLTunnelStatus::State(state);
        status.error_message = error;
        status.host_key_changed = host_key_changed;
        tunnels->show(status);
        QCOMPARE(tunnel_state->isVisible(), !line.isEmpty());
        if (!line.isEmpty())
            QCOMPARE(tunnel_state->text(), "    " + line);
        QCOMPARE(forget->isVisible(), host_key_changed);
        // Back to a plain state: the item goes with the changed key.
        tunnels->show({});
        QVERIFY(!forget->isVisible());
    }

    // Forgetting the old host key is the user's word: asked first, and only then done.
    void forgetting_the_host_key_asks_first_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addRow("yes") << true;
        QTest::addRow("no") << false;
    }

    void forgetting_the_host_key_asks_first()
    {
        QFETCH(bool, yes);
        const std::shared_ptr<QRLBox> with_objects = box_with_objects();
        auto *tunnels = static_cast<QRLTunnelsStandIn *>(with_objects->ssh_tunnels());
        QVERIFY(tunnels);
        QRLBoxMenuController menu(with_objects, &desktop);
        QRLTunnelStatus status;
        status.host_key_changed = true;
        // The item is offered only while the status reports a changed key, so the status has to be
        // shown before the item is triggered.
        tunnels->show(status);
        // The answer the recording desktop gives to the question. With "no" the question is still
        // recorded, but forget_host_key() must not be called, so the count stays 0.
        desktop.answers_yes = yes;
        menu.item(QStringLiteral("forget_host_key"))->trigger();
        QCOMPARE(desktop.questions.size(), 1);
        QCOMPARE(desktop.questions[0].copyable, QStringLiteral("Forget Old Key"));
        QCOMPARE(tunnels->forgotten, yes ? 1 : 0);
    }

    // The box's own folder is named in its menu, and opened from there once it exists.
    void the_box_folder_is_named_and_opened()
    {
        const std::shared_ptr<QRLBox> with_objects = box_with_objects();
        auto *sync = static_cast<QRLFileSyncStandIn *>(with_objects->file_sync());
        QVERIFY(sync);
        const QString folder = QDir::homePath() + QStringLiteral("/Quarlo/web-7");
        sync->task.local_path = folder;
        QRLBoxMenuController menu(with_objects, &desktop);
        QAction *item = menu.item(QStringLiteral("open_folder"));
        // The path under the home directory is shortened to "~" in the text, while the full path
        // is what gets opened.
        QCOMPARE(item->text(), QStringLiteral("Open Folder ~/Quarlo/web-7"));
        QVERIFY(!item->isEnabled()); // the first run makes it

        QVERIFY(QDir().mkpath(folder));
        // Creating a folder sends no signal to the menu. It looks again when the submenu opens, so
        // the opening is repeated here.
        Q_EMIT menu.submenu()->aboutToShow();
        QVERIFY(item->isEnabled());
        item->trigger();
        QCOMPARE(desktop.opened_urls,
                 QStringList{QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded)});
        QDir(folder).removeRecursively();
    }

    // Editors are found on PATH in their order (or the one chosen first); each is a stand-in
    // that records what it was started with. The terminal editor runs in the box over ssh -t.
    void open_in_editor_starts_the_editor_found_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("preference");
        QTest::addColumn<QString>("editor_variable");
        QTest::addColumn<QStringList>("started"); // the stand-in's name and its arguments

        const QStringList vscode{"--remote", "ssh-remote+web.quarlo", "/home/quarlo/workspace"};
        // "code" is listed last and still wins, so the order is the menu's own and not that of the
        // installation. $EDITOR is set as well and is passed over while one of these editors is
        // found.
        QTest::addRow("VS Code before the others")
            << QStringList{"zed", "jetbrains-gateway", "code"} << ""
            << "vim" << QStringList{"code"} + vscode;
        QTest::addRow("a build of VS Code") << QStringList{"codium"} << ""
                                            << "" << QStringList{"codium"} + vscode;
        QTest::addRow("Zed") << QStringList{"zed"} << ""
                             << "" << QStringList{"zed", "ssh://web.quarlo/~/workspace"};
        QTest::addRow("JetBrains Gateway")
            << QStringList{"jetbrains-gateway"} << ""
            << ""
            << QStringList{"jetbrains-gateway",
                           "jetbrains-gateway://connect#type=ssh&deploy=false&host=web.quarlo&"
                           "user=quarlo&projectPath=/home/quarlo/workspace"};
        QTest::addRow("the one chosen in the preferences")
            << QStringList{"code", "zed"} << "zed"
            << "" << QStringList{"zed", "ssh://web.quarlo/~/workspace"};
        // A preference for a missing editor is no dead end: the search goes on in the usual order
        // and finds "code".
        QTest::addRow("a chosen one that is not installed") << QStringList{"code"} << "zed"
                                                            << "" << QStringList{"code"} + vscode;
        // "terminal" only marks the row for the test and is not an argument. The last element is
        // one string for the shell in the box: $HOME is expanded there, and an $EDITOR with
        // options, such as "vim -u NONE", keeps them.
        QTest::addRow("the terminal editor chosen")
            << QStringList{"code"} << "terminal"
            << "vim -u NONE"
            << QStringList{"terminal",   "ssh",
                           "-t",         "--",
                           "web.quarlo", "cd \"$HOME/workspace\" && exec vim -u NONE ."};
        QTest::addRow("only $EDITOR")
            << QStringList{} << ""
            << "nano"
            << QStringList{"terminal", "ssh",        "-t",
                           "--",       "web.quarlo", "cd \"$HOME/workspace\" && exec nano ."};
    }
    void open_in_editor_starts_the_editor_found()
    {
        QFETCH(QStringList, installed);
        QFETCH(QString, preference);
        QFETCH(QString, editor_variable);
        QFETCH(QStringList, started);
        QTemporaryDir bin;
        for (const QString &name : installed) {
            QFile script(bin.filePath(name));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > \"$0.started\"\n");
            script.close();
            // The search on PATH takes only executable files, and a newly written file is not one.
            QVERIFY(script.setPermissions(script.permissions() | QFile::ExeOwner));
        }
        // This and the alias below are named objects so that they last until the function ends.
        // They are declared before the menu, which is therefore destroyed while both are still in
        // effect.
        const EditorEnvironment environment(bin.path(), editor_variable);
        // An invalid QVariant stands for no choice, which is not the same as choosing an editor
        // with an empty name.
        QRLPreferences::set_value(QRLPreferences::Editor,
                                  preference.isEmpty() ? QVariant() : QVariant(preference));
        const SSHAlias alias(*app);

        QRLBoxMenuController menu(box(1), &desktop);
        Q_EMIT menu.submenu()->aboutToShow();
        QAction *item = menu.item(QStringLiteral("open_in_editor"));
        QCOMPARE(item->text(), QStringLiteral("Open in Editor"));
        item->trigger();
        if (started.first() == QLatin1String("terminal")) {
            // mid(1) drops the "terminal" marker and leaves the command itself.
            QCOMPARE(desktop.terminal_commands, QList<QStringList>{started.mid(1)});
        } else {
            const QString record = bin.filePath(started.first() + QStringLiteral(".started"));
            // Gives an empty list until the file can be opened. The editor is a separate process,
            // so its record appears some time after the trigger and is polled for.
            const auto recorded = [&] {
                QFile file(record);
                return file.open(QIODevice::ReadOnly)
                           ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))
                           : QStringList();
            };
            // The record ends with a newline, so splitting it leaves one empty string at the end;
            // the added QString() matches that. The row for Zed has two elements and is compared
            // as three.
            QTRY_COMPARE_WITH_TIMEOUT(recorded(), started + QStringList{QString()}, 20000);
            QVERIFY(desktop.terminal_commands.isEmpty());
        }
        QVERIFY(desktop.messages.isEmpty());
        // The preference would outlast this test, so it is cleared for the ones that follow.
        QRLPreferences::set_value(QRLPreferences::Editor, QVariant());
    }

    // A box whose address OpenSSH would refuse has no SSH entry, and its menu says why.
    void a_box_without_an_ssh_entry_says_why()
    {
        QVERIFY(service.set_box_state(1, QStringLiteral("running")));
        const SSHAlias alias(*app);
        QRLBoxMenuController menu(box(1), &desktop);
        Q_EMIT menu.submenu()->aboutToShow();
        QVERIFY(!menu.item(QStringLiteral("ssh_entry"))->isVisible());
        // Kept so that the same box can get its valid port back below, which shows that the line
        // also goes away again.
        const QVariant port = box(1)->port();
        // Ports end at 65535, so no SSH entry can be written for this one.
        box(1)->set_port(70000);
        Q_EMIT menu.submenu()->aboutToShow();
        QAction *line = menu.item(QStringLiteral("ssh_entry"));
        QVERIFY(line->isVisible());
        // The text must name the offending value, not just say that the entry is missing.
        QVERIFY2(line->text().contains(QStringLiteral("No SSH entry: ")) &&
                     line->text().contains(QStringLiteral("70000")),
                 qPrintable(line->text()));
        box(1)->set_port(port);
        Q_EMIT menu.submenu()->aboutToShow();
        QVERIFY(!menu.item(QStringLiteral("ssh_entry"))->isVisible());
    }

    // Nothing installed: the item says so and offers what to connect an editor to.
    void open_in_editor_without_an_editor_offers_the_alias_data()
    {
        QTest::addColumn<bool>("alias");
        // Empty in the second row because the ssh command contains the box's port; the test checks
        // its beginning and end instead.
        QTest::addColumn<QString>("copyable");
        QTest::addRow("the alias") << true << "web.quarlo";
        // Without the alias, editors that read ~/.ssh/config cannot reach the box.
        QTest::addRow("no alias: the ssh command") << false << "";
    }
    void open_in_editor_without_an_editor_offers_the_alias()
    {
        QFETCH(bool, alias);
        QFETCH(QString, copyable);
        QTemporaryDir bin;
        for (const char *name : {"code", "zed"}) { // found only with the alias
            QFile script(bin.filePath(QLatin1String(name)));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\n");
            script.close();
            QVERIFY(script.setPermissions(script.permissions() | QFile::ExeOwner));
        }
        // Two ways to find nothing. With the alias, PATH starts with a folder that holds no
        // editors. Without it, "code" and "zed" are on PATH but must not be offered, as they could
        // not reach the box. The empty second argument unsets $EDITOR, so there is no terminal
        // editor to fall back on.
        const EditorEnvironment environment(alias ? QDir::rootPath() + "nowhere" : bin.path(),
                                            QString());
        // An SSHAlias declared inside the if would end with that block. The optional keeps it
        // alive to the end of the function, and only in the row that wants it.
        std::optional<SSHAlias> in_effect;
        if (alias)
            in_effect.emplace(*app);

        QRLBoxMenuController menu(box(1), &desktop);
        Q_EMIT menu.submenu()->aboutToShow();
        QAction *item = menu.item(QStringLiteral("open_in_editor"));
        QCOMPARE(item->text(), QStringLiteral("Open in Editor (None Found)…"));
        item->trigger();
        QCOMPARE(desktop.messages.size(), 1);
        QCOMPARE(desktop.messages[0].title, QStringLiteral("No Editor Found"));
        // With the alias, its bare name is what an editor can connect to. Without it, the full ssh
        // command is offered, which works without any configuration entry.
        if (alias)
            QCOMPARE(desktop.messages[0].copyable, copyable);
        else
            QVERIFY2(desktop.messages[0].copyable.startsWith(QStringLiteral("ssh ")) &&
                         desktop.messages[0].copyable.endsWith(QStringLiteral(" quarlo@127.0.0.1")),
                     qPrintable(desktop.messages[0].copyable));
        QVERIFY(desktop.terminal_commands.isEmpty());
    }

private:
    // PATH holding only `bin` (and the shell the stand-ins need), $EDITOR as given, no $VISUAL;
    // the environment as it was afterwards.
    struct EditorEnvironment
    {
        // The members below save the old values in their initializers, which run before this body
        // changes anything.
        EditorEnvironment(const QString &bin, const QString &editor)
        {
            qputenv("PATH", QFile::encodeName(bin) + ":/usr/bin:/bin");
            qunsetenv("VISUAL");
            if (editor.isEmpty())
                qunsetenv("EDITOR");
            else
                qputenv("EDITOR", editor.toUtf8());
        }
        ~EditorEnvironment()
        {
            qputenv("PATH", path);
            // A null array means that the variable was not set before, so it is removed again;
            // setting it to an empty value would leave the environment different from before.
            editor.isNull() ? qunsetenv("EDITOR") : qputenv("EDITOR", editor);
            visual.isNull() ? qunsetenv("VISUAL") : qputenv("VISUAL", visual);
        }
        QByteArray path = qgetenv("PATH");
        // Asks first whether the variable is set, so that one that was not set is kept as a null
        // array for the destructor to recognize.
        QByteArray editor = qEnvironmentVariableIsSet("EDITOR") ? qgetenv("EDITOR") : QByteArray();
        QByteArray visual = qEnvironmentVariableIsSet("VISUAL") ? qgetenv("VISUAL") : QByteArray();
    };

    // The boxes' entries in an SSH configuration that OpenSSH reads (box 1 is "web.quarlo"), for
    // as long as it lives.
    struct SSHAlias
    {
        // The files all lie in the temporary folder, so the user's own SSH configuration is
        // neither read nor changed through these paths.
        explicit SSHAlias(QRLMenuTestApp &menu_app)
            : app(menu_app), config(app.api(), app.boxes(), nullptr, app.current_user(),
                                    {dir.filePath(QStringLiteral("Quarlo/ssh_config")),
                                     dir.filePath(QStringLiteral(".ssh/config")),
                                     dir.filePath(QStringLiteral(".ssh/config"))})
        {
            // The entries are written before the app is given the configuration, so a menu that
            // finds it also finds the alias in the file.
            config.write_now();
            app.managed_ssh_config = &config;
        }
        // The app holds a plain pointer. This body runs before the members are destroyed, so the
        // pointer is cleared while the configuration still exists.
        ~SSHAlias() { app.managed_ssh_config = nullptr; }
        QRLMenuTestApp &app;
        // Has to stay above `config`: members are constructed in the order of their declaration,
        // and the configuration's paths are taken from this folder. In reverse, the folder is
        // removed only after the configuration is gone.
        QTemporaryDir dir;
        QRLManagedSSHConfig config;
    };
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in this source
// file and not in a header.
QRL_TEST_MAIN(tst_QRLBoxMenuController)
#include "tst_QRLBoxMenuController.moc"
