#include "QRLApp.h"
#include "QRLAppNotifier.h"
#include "QRLKeyValueStore.h"
#include "QRLNotificationService.h"
#include "QRLNotifier.h"
#include "QRLPreferences.h"
#include "QRLTestMain.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTemporaryDir>

Q_DECLARE_METATYPE(QRLUserEvent)

namespace {

using Kind = QRLUserEvent::Kind;

class App : public QRLAppInterface
{
public:
    QRLNotifier *notifier() const override { return shower.get(); }
    void open_file_sync_preferences(const QString &box_name) override { opened << box_name; }
    std::unique_ptr<QRLNotifier> shower;
    QStringList opened; // the boxes whose file sync pane was opened
};

// Counts ActionInvoked signals on the app's connection from any sender: once it has seen one,
// the app's notifier has seen it too.
class ActionSignals : public QObject
{
    Q_OBJECT

public:
    ActionSignals()
    {
        // A D-Bus signal needs a slot named by its signature.
        QDBusConnection::sessionBus().connect(QString(), QRLNotifier::PATH, QRLNotifier::INTERFACE,
                                              QStringLiteral("ActionInvoked"), this,
                                              SLOT(seen(uint, QString)));
    }
    int count = 0;

public Q_SLOTS:
    void seen(uint, const QString &) { ++count; }
};

QRLUserEvent conflict(qint64 copies)
{
    QRLUserEvent event{Kind::ConflictCopiesMade, "web", {}, copies};
    event.file = "src/notes.txt";
    return event;
}

// The labels of a notification's actions (key, label, key, label, ...).
QStringList action_labels(const QRLNotificationService::Notification &notification)
{
    QStringList labels;
    for (qsizetype i = 1; i < notification.actions.size(); i += 2)
        labels << notification.actions.at(i);
    return labels;
}

} // namespace

// What the user is told of each event, and when: the wording of every event the tasks and menus
// report, and the once-per-new-error rule, shown through a real notification service.
class tst_QRLAppNotifier : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QRLNotificationService m_notifications;
    // Declared after the service, so it is destroyed first and its notifier is gone before the
    // service it talks to.
    App m_app;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_notifications.start(), qPrintable(m_notifications.error()));
        qrl_install_store(
            std::make_unique<QRLKeyValueStore>(m_dir.filePath(QStringLiteral("store.json"))));
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, true);
        m_app.shower = std::make_unique<QRLNotifier>();
        qrl_install_app(&m_app);
    }
    void cleanupTestCase() { qrl_install_app(nullptr); }
    // Each case starts with a clear screen.
    void init()
    {
        for (const QRLNotificationService::Notification &shown : m_notifications.on_screen())
            m_notifications.CloseNotification(shown.id);
        m_notifications.clear();
    }

    void words_data()
    {
        QTest::addColumn<QRLUserEvent>("event");
        QTest::addColumn<QString>("title"); // empty: nothing is told
        QTest::addColumn<QString>("text");
        QRLUserEvent watch{Kind::WatchLimitReached, "web"};
        watch.folder = "/home/u/Quarlo/web";
        watch.sync_minutes = 5;
        QTest::addRow("tunnel up") << QRLUserEvent{Kind::TunnelEstablished, "web"} << "web"
                                   << "Port forwarding connection established.";
        QTest::addRow("tunnel error")
            << QRLUserEvent{Kind::TunnelFailed, "web", "Connection lost."} << "web"
            << "Port Forwarding Error: Connection lost.";
        QTest::addRow("tunnel stopped") << QRLUserEvent{Kind::TunnelStopped, "web"} << ""
                                        << "";
        QRLUserEvent detected{Kind::PortDetected, "web"};
        detected.port = detected.local_port = 3000;
        QTest::addRow("port detected") << detected << "web"
                                       << "Port 3000 in the box is at http://localhost:3000";
        detected.local_port = 41234;
        QTest::addRow("port detected, taken here")
            << detected << "web"
            << "Port 3000 in the box is at http://localhost:41234 (port 3000 is taken on this "
               "computer)";
        QTest::addRow("sync error") << QRLUserEvent{Kind::SyncFailed, "api", "Disk full"} << "api"
                                    << "File Sync Error: Disk full";
        QTest::addRow("one item") << QRLUserEvent{Kind::SyncCompleted, "api", {}, 1} << "api"
                                  << "Sync Complete: 1 item transferred.";
        QTest::addRow("items") << QRLUserEvent{Kind::SyncCompleted, "api", {}, 1234} << "api"
                               << "Sync Complete: 1234 items transferred.";
        QTest::addRow("watch limit")
            << watch << "web"
            << "/home/u/Quarlo/web has more folders than the system lets the app watch, so local "
               "changes are synced every 5 minutes and on Sync Now. To sync them as they happen, "
               "raise the limit: sudo sysctl fs.inotify.max_user_watches=524288";
        QRLUserEvent odd_folder = watch;
        odd_folder.folder = "/home/u/Quarlo/100%2 done";
        QTest::addRow("watch limit, a folder with %2 in its name")
            << odd_folder << "web"
            << "/home/u/Quarlo/100%2 done has more folders than the system lets the app watch, so "
               "local changes are synced every 5 minutes and on Sync Now. To sync them as they "
               "happen, raise the limit: sudo sysctl fs.inotify.max_user_watches=524288";
        QTest::addRow("box action refused")
            << QRLUserEvent{Kind::BoxActionFailed, "data", "the box is running"} << "data"
            << "the box is running";
        QTest::addRow("a conflict copy")
            << conflict(1) << "web"
            << "Sync Conflict: src/notes.txt was changed here and in the box. The box's version "
               "is in place; this computer's is kept as a conflict copy.";
        QTest::addRow("conflict copies")
            << conflict(3) << "web"
            << "Sync Conflict: src/notes.txt and 2 more files were changed here and in the box. "
               "The box's versions are in place; this computer's are kept as conflict copies.";
        QTest::addRow("a sync error is over") << QRLUserEvent{Kind::SyncCleared, "api"} << ""
                                              << "";
        QTest::addRow("no tray")
            << QRLUserEvent{Kind::NoSystemTray} << "Quarlo"
            << "Your desktop has no system tray, so the Quarlo menu is shown in a small window.";
    }
    void words()
    {
        QFETCH(QRLUserEvent, event);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const std::optional<QRLAppNotifier::Message> message = QRLAppNotifier::message_for(event);
        QCOMPARE(message.has_value(), !title.isEmpty());
        if (!message)
            return;
        QCOMPARE(message->title, title);
        QCOMPARE(message->text, text);
        // And that is what the desktop shows.
        QRLAppNotifier notifier;
        QVERIFY(notifier.report(event));
        QTRY_COMPARE(m_notifications.summaries(), QStringList{title});
        QCOMPARE(m_notifications.bodies(), QStringList{text});
    }

    // A developer's saves, each a run of one item, told every time (the preference): the
    // desktop shows one "Sync Complete" for the box, updated in place, never a stack.
    void ten_runs_leave_one_sync_complete_on_screen()
    {
        QRLPreferences::set_value(QRLPreferences::NotifyEverySync, true);
        QRLAppNotifier notifier;
        for (int save = 1; save <= 10; ++save) {
            QVERIFY(notifier.report({Kind::SyncCompleted, "web", {}, 1}));
            QTRY_COMPARE(m_notifications.notifications().size(), save);
        }
        QRLPreferences::set_value(QRLPreferences::NotifyEverySync, false);
        QCOMPARE(m_notifications.bodies_on_screen().count("Sync Complete: 1 item transferred."), 1);
        const QList<QRLNotificationService::Notification> sent = m_notifications.notifications();
        for (qsizetype i = 1; i < sent.size(); ++i)
            QCOMPARE(sent[i].replaces_id, sent[0].id);
        // Routine: low urgency, transient, of its category.
        QCOMPARE(sent[0].hints.value("urgency").toInt(), 0);
        QCOMPARE(sent[0].hints.value("transient").toBool(), true);
        QCOMPARE(sent[0].hints.value("category").toString(), QStringLiteral("transfer.complete"));
        QVERIFY(sent[0].actions.isEmpty());
    }

    // Messages for one box and kind sent faster than the service answers: only the newest
    // reaches the screen, in the place of the last.
    void quick_messages_for_one_slot_do_not_stack()
    {
        QRLAppNotifier notifier;
        for (const char *reason : {"Connection lost.", "Process killed.", "Connection timed out."})
            notifier.report({Kind::TunnelFailed, "web", reason});
        notifier.report({Kind::TunnelFailed, "api", "Connection lost."});
        QTRY_COMPARE(m_notifications.bodies_on_screen().filter("Connection timed out.").size(), 1);
        QTRY_COMPARE(m_notifications.bodies_on_screen().filter("Port Forwarding Error").size(), 2);
    }

    // What needs the user offers what to do about it; the action opens the box's sync pane.
    void actions_data()
    {
        QTest::addColumn<QRLUserEvent>("event");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("opened");
        QTest::addRow("conflict") << conflict(1) << "Resolve…" << QStringList{"web"};
        QTest::addRow("deletions held")
            << QRLUserEvent{Kind::SyncWaiting, "web", "12 files deleted here"} << "Review…"
            << QStringList{"web"};
    }
    void actions()
    {
        QFETCH(QRLUserEvent, event);
        QFETCH(QString, label);
        QFETCH(QStringList, opened);
        m_app.opened.clear();
        QRLAppNotifier notifier;
        QVERIFY(notifier.report(event));
        QTRY_COMPARE(m_notifications.notifications().size(), 1);
        const QRLNotificationService::Notification shown = m_notifications.notifications().first();
        // A button and a click on the notification itself.
        QCOMPARE(action_labels(shown), (QStringList{label, label}));
        QCOMPARE(shown.hints.value("transient").toBool(), false);
        // The button (the click on the notification runs the same).
        QVERIFY(m_notifications.invoke_action(shown.id, shown.actions.at(2)));
        QTRY_COMPARE(m_app.opened, opened);
    }

    // Only the notification service may say that the user chose an action: the same signal
    // from another program on the bus does nothing.
    void an_action_from_another_sender_is_ignored()
    {
        m_app.opened.clear();
        QRLAppNotifier notifier;
        QVERIFY(notifier.report(conflict(1)));
        QTRY_COMPARE(m_notifications.notifications().size(), 1);
        const uint id = m_notifications.notifications().first().id;

        QDBusConnection other =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other"));
        QDBusMessage forged = QDBusMessage::createSignal(QRLNotifier::PATH, QRLNotifier::INTERFACE,
                                                         QStringLiteral("ActionInvoked"));
        forged << id << QStringLiteral("act");
        ActionSignals signals_seen;
        QVERIFY(other.send(forged));
        QTRY_COMPARE(signals_seen.count, 1);
        QVERIFY(m_app.opened.isEmpty());
        // The service's own signal does what the user chose.
        QVERIFY(m_notifications.invoke_action(id, QStringLiteral("act")));
        QTRY_COMPARE(m_app.opened, QStringList{"web"});
        QDBusConnection::disconnectFromBus(QStringLiteral("other"));
    }

    // "Port 3000 is already in use" leaves the screen once the forwards are up.
    void an_error_is_withdrawn_when_it_clears()
    {
        QRLAppNotifier notifier;
        notifier.report({Kind::TunnelFailed, "web", "Port 3000 is already in use."});
        notifier.report({Kind::SyncFailed, "web", "Disk full"});
        QTRY_COMPARE(m_notifications.on_screen().size(), 2);
        notifier.report({Kind::TunnelEstablished, "web"});
        QTRY_COMPARE(
            m_notifications.bodies_on_screen(),
            (QStringList{"File Sync Error: Disk full", "Port forwarding connection established."}));
        notifier.report({Kind::SyncCleared, "web"});
        QTRY_COMPARE(m_notifications.bodies_on_screen(),
                     QStringList{"Port forwarding connection established."});
    }

    // A server without actions gets the message alone.
    void a_service_without_actions_gets_none()
    {
        m_notifications.set_capabilities({"body"});
        m_app.shower = std::make_unique<QRLNotifier>();
        QRLAppNotifier notifier;
        QVERIFY(notifier.report(conflict(1)));
        QTRY_COMPARE(m_notifications.notifications().size(), 1);
        QVERIFY(m_notifications.notifications().first().actions.isEmpty());
        m_notifications.set_capabilities({"body", "actions"});
        m_app.shower = std::make_unique<QRLNotifier>();
    }

    void nothing_is_shown_with_notifications_off()
    {
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, false);
        QRLAppNotifier notifier;
        QVERIFY(!notifier.report({Kind::SyncFailed, "api", "Disk full"}));
        // The same notifier must obey the changed preference at its next report. The single body
        // expected below also shows that the refused report was dropped, not held back for later.
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, true);
        QVERIFY(notifier.report({Kind::SyncFailed, "api", "Disk full"}));
        QTRY_COMPARE(m_notifications.bodies(), QStringList{"File Sync Error: Disk full"});
    }
};

QRL_TEST_MAIN(tst_QRLAppNotifier)
#include "tst_QRLAppNotifier.moc"
