#include "QRLApp.h"
#include "QRLAppNotifier.h"
#include "QRLKeyValueStore.h"
#include "QRLNotificationService.h"
#include "QRLNotifier.h"
#include "QRLPreferences.h"
#include "QRLRecordingDesktop.h"
#include "QRLStatusFallbackWindow.h"
#include "QRLStatusItem.h"
#include "QRLStatusMenuController.h"
#include "QRLStatusNotifierWatcher.h"
#include "QRLTestMain.h"
#include "QRLXvfb.h"

#include <QDBusConnection>
#include <QStandardPaths>
#include <QThread>

// The status item at login, in a real X session on a private session bus: the app starts
// before the panel, whose StatusNotifierWatcher comes a moment later. The icon ends up in that
// panel, not in a window, and the user is not told that there is no tray. With no panel at all,
// the window and that word come once the wait is over, and the icon still moves into a panel
// that starts afterwards.
namespace {

QString skip_reason; // set by main when the session cannot be made

class App : public QRLAppInterface
{
public:
    QRLNotifier *notifier() const override { return shower.get(); }
    void report(const QRLUserEvent &event) override { app_notifier.report(event); }
    std::unique_ptr<QRLNotifier> shower;
    QRLAppNotifier app_notifier;
};

// A panel: the watcher on a thread and a connection of its own, as in another process (the
// app asks it blocking questions from the main thread).
class Panel
{
public:
    explicit Panel(const QString &name) : m_name(name) {}
    ~Panel()
    {
        if (m_watcher)
            QMetaObject::invokeMethod(
                m_watcher, [this] { delete m_watcher; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        QDBusConnection::disconnectFromBus(m_name);
    }
    bool start()
    {
        m_thread.start();
        bool started = false;
        m_context.moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            &m_context,
            [&] {
                m_watcher = new QRLStatusNotifierWatcher(
                    QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name));
                started = m_watcher->start();
            },
            Qt::BlockingQueuedConnection);
        return started;
    }
    int items()
    {
        int count = 0;
        QMetaObject::invokeMethod(
            m_watcher, [&] { count = int(m_watcher->items().size()); },
            Qt::BlockingQueuedConnection);
        return count;
    }

private:
    QString m_name;
    QThread m_thread;
    QObject m_context;
    QRLStatusNotifierWatcher *m_watcher = nullptr; // lives on m_thread
};

const QString NO_TRAY = QStringLiteral(
    "Your desktop has no system tray, so the Quarlo menu is shown in a small window.");

} // namespace

class tst_QRLStatusItemAtLogin : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QRLNotificationService m_notifications; // and the private bus
    App m_app;
    QRLRecordingDesktop m_desktop;

private Q_SLOTS:
    void initTestCase()
    {
        if (!skip_reason.isEmpty())
            QSKIP(qPrintable(skip_reason));
        QVERIFY2(m_notifications.start(), qPrintable(m_notifications.error()));
        qrl_install_store(
            std::make_unique<QRLKeyValueStore>(m_dir.filePath(QStringLiteral("store.json"))));
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, true);
        m_app.shower = std::make_unique<QRLNotifier>();
        qrl_install_app(&m_app);
    }
    void cleanupTestCase() { qrl_install_app(nullptr); }

    void the_icon_goes_to_a_panel_that_starts_after_the_app()
    {
        QRLStatusMenuController controller(&m_desktop);
        controller.setup_menu();
        QRLStatusItem *item = controller.status_item();
        QVERIFY(!item->is_in_tray());
        QVERIFY(!item->fallback_window()); // not yet: the panel may still come

        QTest::qWait(1000);
        Panel panel(QStringLiteral("panel"));
        QVERIFY(panel.start());
        QTRY_COMPARE_WITH_TIMEOUT(panel.items(), 1, 20000);
        QVERIFY(item->is_in_tray());

        // Past the wait: still no window, and nothing said about a missing tray. A later
        // notification marks the end of what was sent.
        QTest::qWait(int(QRLStatusItem::TRAY_WAIT.count()));
        QVERIFY(!item->fallback_window());
        QVERIFY(m_app.shower->notify(QStringLiteral("end")).isValid());
        QTRY_VERIFY(m_notifications.summaries().contains(QStringLiteral("end")));
        QVERIFY2(!m_notifications.bodies().contains(NO_TRAY),
                 qPrintable(m_notifications.bodies().join('\n')));
        controller.teardown_menu();
    }

    void without_a_panel_the_window_comes_after_the_wait_and_the_icon_moves_later()
    {
        m_notifications.clear();
        QRLStatusMenuController controller(&m_desktop);
        controller.setup_menu();
        QRLStatusItem *item = controller.status_item();
        QVERIFY(!item->fallback_window());
        QTRY_VERIFY_WITH_TIMEOUT(item->fallback_window(), 20000);
        QVERIFY(!item->is_in_tray());
        QTRY_COMPARE(m_notifications.bodies(), QStringList{NO_TRAY});

        Panel panel(QStringLiteral("late-panel"));
        QVERIFY(panel.start());
        QTRY_VERIFY_WITH_TIMEOUT(item->is_in_tray() && !item->fallback_window(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(panel.items(), 1, 20000);
        controller.teardown_menu();
    }
};

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    QRLTest::use_private_home(home.path());
    QRLXvfb xvfb;
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        skip_reason = QStringLiteral("Xvfb is not installed (scripts/install-deps)");
    else if (!xvfb.start())
        skip_reason = xvfb.error();
    if (skip_reason.isEmpty()) {
        // An X session of its own with no tray of either kind until the test starts one.
        qputenv("DISPLAY", xvfb.display().toLocal8Bit());
        qunsetenv("WAYLAND_DISPLAY");
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    tst_QRLStatusItemAtLogin test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_QRLStatusItemAtLogin.moc"
