/*
 * Drives a status menu controller against a dev service and checks its menu texts, entry order,
 * icons and what its entries trigger. One service and one signed-in app serve the whole run, while
 * init() gives each test an empty box collection, a blank recording desktop and a new controller.
 * A typical test fetches boxes or changes the app's state, then polls the menu until the expected
 * text shows. Because service and app are shared, tests that change the boxes, the connected flag
 * or the fetch error put them back for the tests that run later.
 */
#include "QRLBoxMenuController.h"
#include "QRLMenuTestApp.h"
#include "QRLPreferences.h"
#include "QRLRecordingDesktop.h"
#include "QRLStatusFallbackWindow.h"
#include "QRLStatusItem.h"
#include "QRLStatusLine.h"
#include "QRLStatusMenuController.h"

#include <QAction>
#include <QDir>
#include <QMenu>

// The tray menu against the dev service: box entries follow the collection, the icon follows
// "connected", the fixed entries do what they say.
class tst_QRLStatusMenuController : public QObject
{
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the controller goes before the desktop it points
    // to, and the app goes before the service it talks to.
    QRLDevService service;
    std::unique_ptr<QRLMenuTestApp> app;
    QRLRecordingDesktop desktop;
    std::unique_ptr<QRLStatusMenuController> controller;

    static QStringList titles(const QList<QAction *> &items)
    {
        QStringList names;
        for (QAction *item : items)
            names << item->text();
        return names;
    }
    // Box entries only, without the fixed ones that layout() also lists.
    QStringList entry_titles() const { return titles(controller->box_menu_items()); }
    // The menu's items from top to bottom: titles, "-" for separators, "|" for the tagged one.
    QStringList layout() const
    {
        QStringList items;
        // Visibility is not looked at, so a hidden action is listed too: "No boxes" stays in the
        // result while boxes are shown.
        for (QAction *action : controller->menu()->actions())
            items << (action->isSeparator()
                          ? (action->data() == QRLStatusMenuController::BOXES_MENU_SEPARATOR_TAG
                                 ? QStringLiteral("|")
                                 : QStringLiteral("-"))
                          : action->text());
        return items;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // An empty string means success, otherwise it is the failure text. When initTestCase()
        // fails, Qt Test runs none of the test functions, so they can use app without a null
        // check.
        const QString error = QRLMenuTest::start_signed_in(service, app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        // The collection belongs to the shared app and would still hold the previous test's boxes;
        // without_boxes_the_menu_says_why() needs it empty.
        app->boxes()->clear();
        // Assigning a blank value drops recorded messages and URLs and undoes handles = false from
        // an earlier test. The object itself stays, so a pointer to it remains valid.
        desktop = {};
        controller = std::make_unique<QRLStatusMenuController>(&desktop, false);
        controller->setup_menu();
    }

    void cleanup()
    {
        // the_menu_lives_in_a_window_without_a_tray() has already torn the menu down when this
        // runs, so teardown_menu() has to accept a second call.
        if (controller)
            controller->teardown_menu();
        controller.reset();
    }

    void boxes_appear_above_the_tagged_separator_in_collection_order()
    {
        QVERIFY(QRLMenuTest::fetch_boxes(*app));
        // Polled rather than compared at once, so the test does not rely on the menu being rebuilt
        // by the time fetch_boxes() returns.
        QTRY_COMPARE(entry_titles(), (QStringList{"web", "api", "data"}));
        // The first line reads "paused" because the user is known and nothing failed, but
        // connected is false. The boxes take positions 6 to 8 and the tagged separator position 9,
        // directly after the last box.
        QCOMPARE(layout(),
                 (QStringList{"Connected as demo (live updates paused)", "-", "Open Quarlo Website",
                              "Open Quarlo Folder", "-", "No boxes", "web", "api", "data", "|",
                              "Preferences…", "-", "Quit Quarlo"}));
        QVERIFY(!controller->no_boxes_action()->isVisible());
        // Each entry shows its box's state.
        QRLBoxMenuController *web =
            controller->box_menu_controller(app->boxes()->find_box_by_id(1).get());
        QVERIFY(web);
        QCOMPARE(web->item(QStringLiteral("state"))->text(), QStringLiteral("State: Running"));
        QVERIFY(!web->menu_item()->icon().isNull());
    }

    void removed_and_added_boxes_follow_after_the_next_fetch()
    {
        QVERIFY(QRLMenuTest::fetch_boxes(*app));
        QTRY_COMPARE(entry_titles(), (QStringList{"web", "api", "data"}));
        // Holding the box keeps its address valid after the collection drops it. Without this, the
        // lookup by pointer further down could use a dead address, or one reused for the new box.
        const std::shared_ptr<QRLBox> api_box = app->boxes()->find_box_by_id(2);

        QVERIFY(service.delete_box(2));
        const QJsonObject added = service.create_box(QStringLiteral("demo"), QStringLiteral("ml"));
        QVERIFY(!added.isEmpty());
        QVERIFY(QRLMenuTest::fetch_boxes(*app));
        // The new box comes last although a place became free in the middle.
        QTRY_COMPARE(entry_titles(), (QStringList{"web", "data", "ml"}));
        // A removed box's entry goes with its controller; the remaining ones are untouched.
        QVERIFY(!controller->box_menu_controller(api_box.get()));
        // With web at 6, data at 7 and ml at 8, the tagged separator must be at 9.
        QCOMPARE(layout().indexOf(QStringLiteral("|")), layout().indexOf(QStringLiteral("ml")) + 1);

        // Back to the seed's boxes, in the seed's order.
        QVERIFY(service.delete_box(added.value(QLatin1String("id")).toInteger()));
        // New boxes go to the end, so api alone would land behind data. Deleting data as well and
        // creating api, then data, gives web, api, data again. The ids 2 and 3 and the states are
        // passed explicitly because later tests look up box 2 and expect it to be stopped.
        QVERIFY(service.delete_box(3));
        QVERIFY(!service.create_box("demo", "api", "stopped", 2).isEmpty());
        QVERIFY(!service.create_box("demo", "data", "suspended", 3).isEmpty());
    }

    void a_replacement_moves_the_new_entry_last_and_a_setting_changes_nothing()
    {
        QVERIFY(QRLMenuTest::fetch_boxes(*app));
        QTRY_COMPARE(entry_titles(), (QStringList{"web", "api", "data"}));
        QRLBoxCollection *boxes = app->boxes();

        // A newer object for the same box, as a collection announces a replacement.
        auto newer = std::make_shared<QRLBox>(
            QJsonObject{{"id", 1}, {"name", "web (new)"}, {"state", "running"}});
        const std::shared_ptr<QRLBox> older = boxes->find_box_by_id(1);
        // Only the announcement is made; the collection's own content is not altered here. The
        // change names index 0, yet the new entry is expected at the end, not in the old one's
        // place.
        qrl_did_change_to_many(boxes, "content",
                               {QRLChange::Replacement,
                                QVariantList{QVariant::fromValue<QObject *>(newer.get())},
                                QVariantList{QVariant::fromValue<QObject *>(older.get())},
                                {0}});
        QTRY_COMPARE(entry_titles(), (QStringList{"api", "data", "web (new)"}));

        Q_EMIT boxes->content_changed(); // a setting change
        // The expected titles already hold, so a polling check would pass at once and prove
        // nothing. Running the pending events first gives a wrong rebuild the chance to show.
        QCoreApplication::processEvents();
        QCOMPARE(entry_titles(), (QStringList{"api", "data", "web (new)"}));
    }

    void the_icon_follows_connected_and_highlights_while_open()
    {
        QRLStatusItem *item = controller->status_item();
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon-gray"));
        // The name, then the status line.
        QVERIFY2(item->tool_tip().startsWith(QStringLiteral("Quarlo — ")),
                 qPrintable(item->tool_tip()));
        app->state.set_connected(true);
        // Compared without waiting: a change made on the main thread has to reach the icon before
        // set_connected() returns.
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon"));

        item->open_menu();
        QTRY_VERIFY(controller->menu()->isVisible());
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon-highlighted"));
        controller->menu()->hide();
        // Closing the menu returns the icon to the one for the connected state, not to the gray
        // one it began with.
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon"));

        app->state.set_connected(false);
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon-gray"));
    }

    void connected_changes_from_another_thread_reach_the_icon()
    {
        QThread *thread = QThread::create([this] { app->state.set_connected(true); });
        thread->start();
        // Deleting a running QThread aborts the program. If the wait times out, QVERIFY returns
        // from the test, so the delete below is reached only for a finished thread.
        QVERIFY(thread->wait(20000));
        delete thread;
        // The main thread was blocked in wait(), so the update may still be queued; polling runs
        // the event loop that delivers it.
        QTRY_COMPARE(controller->status_item()->shown_image(), QStringLiteral("status-item-icon"));
        app->state.set_connected(false);
    }

    // With nothing to open them (no browser, no file manager), the entries say so and show
    // what to open by hand; the website's address carries no sign-in token.
    void status_line_data()
    {
        // Rows give their values in this column order. The user name and the host are the same for
        // each row and are filled in by status_line().
        QTest::addColumn<bool>("user_known");
        QTest::addColumn<QString>("user_error");
        QTest::addColumn<QString>("boxes_error");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("text");
        const QString unreachable = "Cannot reach Quarlo (quarlo.example:8443) — retrying";
        QTest::addRow("signing in") << false << ""
                                    << "" << false << false << "Signing in…";
        QTest::addRow("connected") << true << ""
                                   << "" << true << true << "Connected as demo";
        // A hold alone does not bring up the outage text: with no fetch error the line still says
        // "Connected", and only the live updates are reported as paused.
        QTest::addRow("push channel down")
            << true << ""
            << "" << false << true << "Connected as demo (live updates paused)";
        QTest::addRow("user cannot be fetched") << false << "Connection refused"
                                                << "" << false << false << unreachable;
        // A known user does not help here: an error on the box list is enough for the same text as
        // a failed user fetch. The next row differs only in held.
        QTest::addRow("box list cannot be fetched")
            << true << ""
            << "Operation canceled" << false << false << unreachable;
        // A short outage: what runs in the boxes' name keeps running, and the line says so.
        QTest::addRow("box list cannot be fetched, forwards held")
            << true << ""
            << "Operation canceled" << false << true
            << "Quarlo (quarlo.example:8443) is not reachable — your boxes' forwards and sync "
               "keep running";
    }
    void status_line()
    {
        QFETCH(bool, user_known);
        QFETCH(QString, user_error);
        QFETCH(QString, boxes_error);
        QFETCH(bool, connected);
        QFETCH(bool, held);
        QFETCH(QString, text);
        // Filled by position, and not in column order: the name and the host are slipped in
        // between. The two error strings are neighbours of the same type, so swapping them would
        // still compile.
        const QRLStatusLine::Inputs inputs{user_known,  "demo",    user_error,
                                           boxes_error, connected, "https://quarlo.example:8443",
                                           held};
        QCOMPARE(QRLStatusLine::text_for(inputs), text);
    }

    // The menu and the tooltip say how the app stands; while the service does not answer the box
    // entries show their last known state and offer nothing that needs the service.
    void unreachable_service_makes_the_boxes_stale()
    {
        QVERIFY(QRLMenuTest::fetch_boxes(*app));
        QTRY_COMPARE(entry_titles(), (QStringList{"web", "api", "data"}));
        // The outage has to begin as a drop from a working connection, so connected is raised
        // first.
        app->state.set_connected(true);
        QTRY_COMPARE(controller->status_action()->text(), QStringLiteral("Connected as demo"));
        QCOMPARE(controller->status_item()->tool_tip(),
                 QStringLiteral("Quarlo — Connected as demo"));
        QRLBoxMenuController *api_box =
            controller->box_menu_controller(app->boxes()->find_box_by_id(2).get());
        // Start is offered because box 2 is stopped, which makes it a fit entry to watch being
        // disabled and enabled again.
        QVERIFY(api_box->item(QStringLiteral("start"))->isEnabled());

        // First the boxes' forwards and sync ride the outage out, and the line says so; once
        // it has lasted too long they stop, and the line says only that the app retries.
        app->state.connection_hold()->set_grace(std::chrono::milliseconds(500));
        app->state.set_connected(false);
        // Both changes are needed: with connected false but no fetch error, the line would only
        // say that live updates are paused.
        app->boxes()->set_last_fetch_error(QRLError{"QNetworkReply", 1, "Connection refused"});
        const QString host = QRLAPI::host_for_display(service.host());
        QCOMPARE(controller->status_action()->text(),
                 "Quarlo (" + host +
                     ") is not reachable — your boxes' forwards and sync keep "
                     "running");
        const QString unreachable = "Cannot reach Quarlo (" + host + ") — retrying";
        QTRY_COMPARE(controller->status_action()->text(), unreachable);
        // The app is shared, so the normal grace period is put back once the shortened one has run
        // out.
        app->state.connection_hold()->set_grace(QRLConnectionHold::OUTAGE_GRACE);
        QCOMPARE(controller->status_item()->tool_tip(), "Quarlo — " + unreachable);
        QCOMPARE(api_box->item(QStringLiteral("state"))->text(),
                 QStringLiteral("State: Stopped (last known)"));
        QVERIFY(!api_box->item(QStringLiteral("start"))->isEnabled());

        // connected stays false from here on: clearing the fetch error alone makes the entries
        // current again and enables Start.
        app->boxes()->set_last_fetch_error(std::nullopt);
        QTRY_COMPARE(api_box->item(QStringLiteral("state"))->text(),
                     QStringLiteral("State: Stopped"));
        QVERIFY(api_box->item(QStringLiteral("start"))->isEnabled());
    }

    // Started with the service down: no boxes yet, and the menu says why.
    void without_boxes_the_menu_says_why()
    {
        QVERIFY(controller->no_boxes_action()->isVisible());
        QCOMPARE(controller->no_boxes_action()->text(), QRLStatusMenuController::no_boxes());
        app->boxes()->set_last_fetch_error(QRLError{"QNetworkReply", 1, "Connection refused"});
        QTRY_COMPARE(controller->no_boxes_action()->text(),
                     QRLStatusMenuController::no_boxes_unreachable());
        QVERIFY(controller->status_action()->text().startsWith("Cannot reach Quarlo"));
        // The error sits in the shared app's collection and would otherwise mark the boxes of
        // later tests as stale.
        app->boxes()->set_last_fetch_error(std::nullopt);
    }

    // No notification service on this bus and no tray: an error still reaches the user, in a
    // window that holds its text; news that is not an error waits for the menu.
    void without_a_notification_service_errors_show_in_a_window()
    {
        QRLNotifier *notifier = app->notifier();
        if (notifier->has_notification_center())
            QSKIP("this session bus has a notification service");
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, true);
        QVERIFY(notifier
                    ->notify_error(QStringLiteral("api"),
                                   QStringLiteral("Could not shut down api: Quarlo at "
                                                  "127.0.0.1:9 refused the connection."))
                    .isValid());
        QTRY_COMPARE(desktop.messages.size(), 1);
        QCOMPARE(desktop.messages[0].title, QStringLiteral("api"));
        QVERIFY(desktop.messages[0].copyable.startsWith("Could not shut down api: "));

        // The absence of a window cannot be waited for, so an error with a known text follows the
        // news. Had the news opened a window, it would be messages[1] in place of "marker".
        notifier->notify(QStringLiteral("web"), QString(),
                         QStringLiteral("Port forwarding connection established."));
        notifier->notify_error(QStringLiteral("web"), QStringLiteral("marker"));
        QTRY_COMPARE(desktop.messages.size(), 2);
        QCOMPARE(desktop.messages[1].copyable, QStringLiteral("marker"));
    }

    void failed_opens_show_what_to_copy()
    {
        // The desktop now turns down requests to open something; init() resets this for the next
        // test.
        desktop.handles = false;
        const QString folder = QDir::homePath() + QStringLiteral("/Quarlo");
        controller->did_click_open_quarlo_folder_menu_item();
        QCOMPARE(desktop.messages.size(), 1);
        QCOMPARE(desktop.messages[0].title, QStringLiteral("Could Not Open the Folder"));
        QCOMPARE(desktop.messages[0].copyable, folder);

        controller->did_click_open_quarlo_website_menu_item();
        // The folder's message is there at once, but the website entry first asks the service for
        // a sign-in token, so its message is waited for.
        QTRY_COMPARE_WITH_TIMEOUT(desktop.messages.size(), 2, 20000);
        QCOMPARE(desktop.messages[1].title, QStringLiteral("Could Not Open the Web Page"));
        QCOMPARE(desktop.messages[1].copyable, service.host() + QStringLiteral("/"));
        // The refused address is recorded too, which shows that the token went to the browser
        // request and not into the text to copy.
        QVERIFY2(desktop.opened_urls.last().contains(QStringLiteral("sign_in_token=")),
                 "the browser is asked first, signed in");
        // fixed_entries() requires that the folder does not exist yet, so it must not be left
        // behind.
        QVERIFY(QDir(folder).removeRecursively());
    }

    void fixed_entries()
    {
        QMenu *menu = controller->menu();
        // Titles must match in full, including the one-character ellipsis in "Preferences…". The
        // cast gives both returns the type QAction *, which the deduced return type needs.
        auto entry = [menu](const QString &title) {
            for (QAction *action : menu->actions())
                if (action->text() == title)
                    return action;
            return static_cast<QAction *>(nullptr);
        };
        // Earlier tests used the same service, and failed_opens_show_what_to_copy() clicked two of
        // these entries. Their requests and events would spoil the exact comparisons below.
        service.clear_request_log();
        service.clear_analytics_events();

        // The folder is made when it is not there yet (before the first sync), then opened.
        const QString folder = QDir::homePath() + QStringLiteral("/Quarlo");
        QVERIFY(!QFileInfo::exists(folder));
        entry(QStringLiteral("Open Quarlo Folder"))->trigger();
        // Comparing the whole list also proves that nothing else was opened.
        QCOMPARE(desktop.opened_urls, QStringList{QUrl::fromLocalFile(folder).toString()});
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(desktop.messages.isEmpty());

        entry(QStringLiteral("Preferences…"))->trigger();
        QCOMPARE(app->preferences_opened, 1);

        // The website opens signed in: a single-use sign-in token is asked for.
        entry(QStringLiteral("Open Quarlo Website"))->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(
            !QRLApiTest::requests_to(service, QStringLiteral("/api/v0/user/sign_in_token"))
                 .isEmpty(),
            20000);

        entry(QStringLiteral("Quit Quarlo"))->trigger();
        // Quitting reaches the recording desktop, which counts it, so the test process keeps
        // running and can still wait for the events.
        QCOMPARE(desktop.terminations, 1);
        // Three entries report an event and Quit adds none. The events reach the service with a
        // delay, hence the long wait.
        QTRY_COMPARE_WITH_TIMEOUT(QRLMenuTest::events(service),
                                  (QList<QPair<QString, qint64>>{{"Mac App Opened Folder", -1},
                                                                 {"Mac App Opened Preferences", -1},
                                                                 {"Mac App Opened Website", -1}}),
                                  20000);
    }

    void the_menu_lives_in_a_window_without_a_tray()
    {
        QRLStatusItem *item = controller->status_item();
        QVERIFY(!item->is_in_tray());
        QVERIFY(item->fallback_window());
        QVERIFY(item->fallback_window()->isVisible());
        item->open_menu();
        QTRY_VERIFY(controller->menu()->isVisible());
        controller->menu()->hide();

        controller->teardown_menu();
        // The status item is gone after the teardown, so the item pointer taken above must not be
        // used from here on.
        QVERIFY(!controller->status_item());
    }
};

QRL_TEST_MAIN(tst_QRLStatusMenuController)
#include "tst_QRLStatusMenuController.moc"
