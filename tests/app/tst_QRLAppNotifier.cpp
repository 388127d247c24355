#include "QRLApp.h"
#include "QRLAppNotifier.h"
#include "QRLKeyValueStore.h"
#include "QRLNotificationService.h"
#include "QRLNotifier.h"
#include "QRLPreferences.h"
#include "QRLTestMain.h"

#include <QTemporaryDir>

Q_DECLARE_METATYPE(QRLUserEvent)

namespace {

using Kind = QRLUserEvent::Kind;

class App : public QRLAppInterface
{
public:
    QRLNotifier *notifier() const override { return shower.get(); }
    std::unique_ptr<QRLNotifier> shower;
};

} // namespace

// What the user is told of each event, and when: the wording of every event the tasks and menus
// report, and the once-per-new-error rule, shown through a real notification service.
class tst_QRLAppNotifier : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QRLNotificationService m_notifications;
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
    void init() { m_notifications.clear(); }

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

    void tunnel_errors_are_told_once_per_new_message()
    {
        QRLAppNotifier notifier;
        const QList<QRLUserEvent> events{
            {Kind::TunnelFailed, "web", "Connection lost."},
            {Kind::TunnelFailed, "web", "Connection lost."}, // the same message again: not told
            {Kind::TunnelFailed, "api", "Connection lost."}, // another box: told
            {Kind::TunnelFailed, "web", "Process killed."},  // a new message: told
            {Kind::TunnelFailed, "web", "Process killed."},
            {Kind::TunnelStopped, "web"}, // stopped on purpose: forgotten
            {Kind::TunnelFailed, "web", "Process killed."},
            {Kind::TunnelEstablished, "web"}, // up again: forgotten too
            {Kind::TunnelFailed, "web", "Process killed."},
        };
        for (const QRLUserEvent &event : events)
            notifier.report(event);
        const QStringList expected{"web", "api", "web", "web", "web", "web"};
        QTRY_COMPARE(m_notifications.summaries(), expected);
        QCOMPARE(m_notifications.bodies(), (QStringList{"Port Forwarding Error: Connection lost.",
                                                        "Port Forwarding Error: Connection lost.",
                                                        "Port Forwarding Error: Process killed.",
                                                        "Port Forwarding Error: Process killed.",
                                                        "Port forwarding connection established.",
                                                        "Port Forwarding Error: Process killed."}));
    }

    void nothing_is_shown_with_notifications_off()
    {
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, false);
        QRLAppNotifier notifier;
        QVERIFY(!notifier.report({Kind::SyncFailed, "api", "Disk full"}));
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, true);
        QVERIFY(notifier.report({Kind::SyncFailed, "api", "Disk full"}));
        QTRY_COMPARE(m_notifications.bodies(), QStringList{"File Sync Error: Disk full"});
    }
};

QRL_TEST_MAIN(tst_QRLAppNotifier)
#include "tst_QRLAppNotifier.moc"
