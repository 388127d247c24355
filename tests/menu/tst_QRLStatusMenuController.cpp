#include "QRLBoxMenuController.h"
#include "QRLMenuTestApp.h"
#include "QRLRecordingDesktop.h"
#include "QRLStatusFallbackWindow.h"
#include "QRLStatusItem.h"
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
    QStringList entry_titles() const { return titles(controller->box_menu_items()); }
    // The menu's items from top to bottom: titles, "-" for separators, "|" for the tagged one.
    QStringList layout() const
    {
        QStringList items;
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
        const QString error = QRLMenuTest::start_signed_in(service, app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        app->boxes()->clear();
        desktop = {};
        controller = std::make_unique<QRLStatusMenuController>(&desktop, false);
        controller->setup_menu();
    }

    void cleanup()
    {
        if (controller)
            controller->teardown_menu();
        controller.reset();
    }

    void boxes_appear_above_the_tagged_separator_in_collection_order()
    {
        QVERIFY(QRLMenuTest::fetch_boxes(*app));
        QTRY_COMPARE(entry_titles(), (QStringList{"web", "api", "data"}));
        QCOMPARE(layout(), (QStringList{"Open Quarlo Website", "Open Quarlo Folder", "-", "web",
                                        "api", "data", "|", "Preferences…", "-", "Quit Quarlo"}));
        // Each entry shows its box's state.
        const QRLBoxMenuController *web =
            controller->box_menu_controller(app->boxes()->find_box_by_id(1).get());
        QVERIFY(web);
        QCOMPARE(web->item(QStringLiteral("state"))->text(), QStringLiteral("State: Running"));
        QVERIFY(!web->menu_item()->icon().isNull());
    }

    void removed_and_added_boxes_follow_after_the_next_fetch()
    {
        QVERIFY(QRLMenuTest::fetch_boxes(*app));
        QTRY_COMPARE(entry_titles(), (QStringList{"web", "api", "data"}));
        const std::shared_ptr<QRLBox> api_box = app->boxes()->find_box_by_id(2);

        QVERIFY(service.delete_box(2));
        const QJsonObject added = service.create_box(QStringLiteral("demo"), QStringLiteral("ml"));
        QVERIFY(!added.isEmpty());
        QVERIFY(QRLMenuTest::fetch_boxes(*app));
        QTRY_COMPARE(entry_titles(), (QStringList{"web", "data", "ml"}));
        // A removed box's entry goes with its controller; the remaining ones are untouched.
        QVERIFY(!controller->box_menu_controller(api_box.get()));
        QCOMPARE(layout().indexOf(QStringLiteral("|")), layout().indexOf(QStringLiteral("ml")) + 1);

        // Back to the seed's boxes, in the seed's order.
        QVERIFY(service.delete_box(added.value(QLatin1String("id")).toInteger()));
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
        qrl_did_change_to_many(boxes, "content",
                               {QRLChange::Replacement,
                                QVariantList{QVariant::fromValue<QObject *>(newer.get())},
                                QVariantList{QVariant::fromValue<QObject *>(older.get())},
                                {0}});
        QTRY_COMPARE(entry_titles(), (QStringList{"api", "data", "web (new)"}));

        Q_EMIT boxes->content_changed(); // a setting change
        QCoreApplication::processEvents();
        QCOMPARE(entry_titles(), (QStringList{"api", "data", "web (new)"}));
    }

    void the_icon_follows_connected_and_highlights_while_open()
    {
        QRLStatusItem *item = controller->status_item();
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon-gray"));
        QCOMPARE(item->tool_tip(), QStringLiteral("Quarlo"));
        app->state.set_connected(true);
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon"));

        item->open_menu();
        QTRY_VERIFY(controller->menu()->isVisible());
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon-highlighted"));
        controller->menu()->hide();
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon"));

        app->state.set_connected(false);
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon-gray"));
    }

    void connected_changes_from_another_thread_reach_the_icon()
    {
        QThread *thread = QThread::create([this] { app->state.set_connected(true); });
        thread->start();
        QVERIFY(thread->wait(20000));
        delete thread;
        QTRY_COMPARE(controller->status_item()->shown_image(), QStringLiteral("status-item-icon"));
        app->state.set_connected(false);
    }

    void fixed_entries()
    {
        QMenu *menu = controller->menu();
        auto entry = [menu](const QString &title) {
            for (QAction *action : menu->actions())
                if (action->text() == title)
                    return action;
            return static_cast<QAction *>(nullptr);
        };
        service.clear_request_log();
        service.clear_analytics_events();

        // The folder opens as it is; it is not made here.
        const QString folder = QDir::homePath() + QStringLiteral("/Quarlo");
        QVERIFY(!QFileInfo::exists(folder));
        entry(QStringLiteral("Open Quarlo Folder"))->trigger();
        QCOMPARE(desktop.opened_urls, QStringList{QUrl::fromLocalFile(folder + "/").toString()});
        QVERIFY(!QFileInfo::exists(folder));

        entry(QStringLiteral("Preferences…"))->trigger();
        QCOMPARE(app->preferences_opened, 1);

        // The website opens signed in: a single-use sign-in token is asked for.
        entry(QStringLiteral("Open Quarlo Website"))->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(
            !QRLApiTest::requests_to(service, QStringLiteral("/api/v0/user/sign_in_token"))
                 .isEmpty(),
            20000);

        entry(QStringLiteral("Quit Quarlo"))->trigger();
        QCOMPARE(desktop.terminations, 1);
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
        QVERIFY(!controller->status_item());
    }
};

QRL_TEST_MAIN(tst_QRLStatusMenuController)
#include "tst_QRLStatusMenuController.moc"
