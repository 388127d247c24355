// quarlo-screenshots OUTPUT_DIR: draws the tray menu (its status line, the demo boxes, the
// running box's submenu open with its port forwarding and file sync on), every welcome screen,
// the SSH key pair window and each preferences pane into PNG files. Run by scripts/screenshots
// inside an X session with a tray host; it starts its own dev service.

#include "QRLBox.h"
#include "QRLBoxCollection.h"
#include "QRLBoxFileSync.h"
#include "QRLBoxMenuController.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLFileSyncTask.h"
#include "QRLMenuTestApp.h"
#include "QRLPreferencesWindowController.h"
#include "QRLRecordingDesktop.h"
#include "QRLSSHKeyPair.h"
#include "QRLSSHKeyPairWindowController.h"
#include "QRLSSHTunnel.h"
#include "QRLSSHTunnelTask.h"
#include "QRLSignInView.h"
#include "QRLSignInViewController.h"
#include "QRLStatusItem.h"
#include "QRLStatusMenuController.h"
#include "QRLWelcomeViewController.h"
#include "QRLWelcomeWindowController.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextStream>

namespace {

// The menu test app with the real per-box configurations and a key pair, so that the
// preferences panes show what a user sees.
class ScreenshotApp : public QRLMenuTestApp
{
public:
    QRLSSHKeyPair *ssh_key_pair() const override { return &key_pair; }
    QRLBoxTunnelsService *make_ssh_tunnels(QRLBox *box) const override
    {
        return new QRLBoxSSHTunnels(box);
    }
    QRLBoxFileSyncService *make_file_sync(QRLBox *box) const override
    {
        return new QRLBoxFileSync(box);
    }

    mutable QRLSSHKeyPair key_pair;
};

int fail(const QString &message)
{
    QTextStream(stderr) << "quarlo-screenshots: " << message << Qt::endl;
    return 1;
}

// Lets the widgets paint what was just asked of them.
void settle()
{
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(30);
    }
}

// The tray host's panel (trayer), which holds the app's icon alone; null when not found.
QRect tray_panel()
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer"),
                   QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"),
                   QStringLiteral("%@")});
    if (!xdotool.waitForFinished(20000))
        return {};
    QRect panel;
    QMap<QByteArray, int> values;
    for (const QByteArray &line : xdotool.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> pair = line.split('=');
        if (pair.size() == 2)
            values[pair[0]] = pair[1].toInt();
        if (line.startsWith("SCREEN")) {
            if (values["X"] >= 0 && values["Y"] >= 0 && values["WIDTH"] > 10)
                panel = QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
            values.clear();
        }
    }
    return panel;
}

bool click(const QPoint &at)
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                              QString::number(at.x()), QString::number(at.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

bool save(const QPixmap &picture, const QString &path)
{
    if (!picture.save(path))
        return false;
    QTextStream(stdout) << "wrote " << path << Qt::endl;
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    QRLTest::use_private_home(home.path());
    QApplication application(argc, argv);
    if (argc < 2)
        return fail(QStringLiteral("usage: quarlo-screenshots OUTPUT_DIR"));
    const QDir out(QString::fromLocal8Bit(argv[1]));

    QRLDevService service;
    std::unique_ptr<ScreenshotApp> app;
    const QString error = QRLMenuTest::start_signed_in(service, app);
    if (!error.isEmpty())
        return fail(error);
    if (!QRLMenuTest::fetch_boxes(*app))
        return fail(QStringLiteral("the box list could not be fetched"));
    app->state.set_connected(true);

    // A key pair registered with the service, and two port forwards and file sync on for the
    // running box, so that its submenu shows them at work.
    if (app->ssh_key_pair()->generate().isNull())
        return fail(QStringLiteral("no key pair could be made"));
    app->ssh_key_pair()->find_keys();
    app->ssh_key_pair()->read_public_key();
    bool registered = false;
    QRLRequestOptions key;
    key.params = {{QStringLiteral("public_key[key]"), app->ssh_key_pair()->public_key()}};
    app->api()->request(QStringLiteral("post"), QStringLiteral("/public_keys"), key,
                        [&](const std::optional<QRLError> &,
                            const std::optional<QRLOAuthResponse> &) { registered = true; });
    if (!QTest::qWaitFor([&] { return registered; }, 20000))
        return fail(QStringLiteral("the key could not be registered"));
    QRLBox *running = nullptr;
    for (const auto &model : app->boxes()->content()) {
        auto *box = qobject_cast<QRLBox *>(model.get());
        auto *tunnels = box ? qobject_cast<QRLBoxSSHTunnels *>(box->ssh_tunnels()) : nullptr;
        if (tunnels && box->state() == QStringLiteral("running")) {
            running = box;
            tunnels->insert_tunnel(0, new QRLSSHTunnel(3000));
            tunnels->insert_tunnel(1, new QRLSSHTunnel(8080));
            tunnels->set_enabled(true);
            qobject_cast<QRLBoxFileSync *>(box->file_sync())->set_enabled(true);
        }
    }
    if (!running)
        return fail(QStringLiteral("no running box"));
    // Connected and synced once (drawn as they are when that takes too long).
    QTest::qWaitFor(
        [&] {
            auto *tunnels = qobject_cast<QRLBoxSSHTunnels *>(running->ssh_tunnels());
            auto *sync = qobject_cast<QRLBoxFileSync *>(running->file_sync());
            return tunnels->ssh_tunnel_task() &&
                   tunnels->ssh_tunnel_task()->state() == QRLSSHTunnelTask::State::Connected &&
                   sync->file_sync_task() && sync->file_sync_task()->last_synced_at().isValid();
        },
        60000);

    // The tray menu, with the running box's submenu open.
    if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000))
        return fail(QStringLiteral("no system tray (is trayer running?)"));
    QRLRecordingDesktop desktop;
    QRLStatusMenuController menu(&desktop);
    menu.setup_menu();
    if (!QTest::qWaitFor([&] { return menu.box_menu_items().size() == 3; }, 20000))
        return fail(QStringLiteral("the box entries did not appear"));
    settle();
    // The icon goes into the tray once the app has waited a moment for a StatusNotifierItem
    // panel; trayer's window grows around it.
    QRect panel;
    QTest::qWaitFor(
        [&] {
            panel = tray_panel();
            return !panel.isNull();
        },
        20000);
    if (panel.isNull() || !click(panel.center()))
        return fail(QStringLiteral("the tray icon could not be clicked"));
    if (!QTest::qWaitFor([&] { return menu.menu()->isVisible(); }, 20000))
        return fail(QStringLiteral("the menu did not open"));
    QAction *entry = menu.box_menu_items().at(0);
    menu.menu()->setActiveAction(entry);
    QTest::keyClick(menu.menu(), Qt::Key_Right);
    if (!QTest::qWaitFor([&] { return entry->menu()->isVisible(); }, 20000))
        return fail(QStringLiteral("the submenu did not open"));
    settle();
    const QRect area = (menu.menu()->geometry() | entry->menu()->geometry() | panel)
                           .adjusted(-12, 0, 12, 12)
                           .intersected(QGuiApplication::primaryScreen()->geometry());
    // The menus and the tray panel as the screen shows them, on a light desktop (the virtual
    // screen itself is black).
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    QPixmap picture(area.width(), area.bottom() + 1);
    picture.fill(QColor(0xdf, 0xe3, 0xe8));
    {
        QPainter painter(&picture);
        painter.fillRect(QRect(0, 0, picture.width(), panel.height()), QColor(0x2b, 0x2f, 0x36));
        for (const QRect &shown : {panel, menu.menu()->geometry(), entry->menu()->geometry()})
            painter.drawPixmap(shown.topLeft() - QPoint(area.left(), 0), screen.copy(shown));
    }
    if (!save(picture, out.filePath(QStringLiteral("tray-menu.png"))))
        return fail(QStringLiteral("cannot write to ") + out.path());
    menu.menu()->hide();
    menu.teardown_menu();

    // The welcome window's screens.
    QRLWelcomeWindowController welcome(&desktop);
    welcome.show_window();
    if (!QTest::qWaitForWindowExposed(welcome.window()))
        return fail(QStringLiteral("the welcome window did not show"));
    const std::pair<const char *, void (QRLWelcomeWindowController::*)()> screens[] = {
        {"welcome", &QRLWelcomeWindowController::show_welcome_view},
        {"sign-in", &QRLWelcomeWindowController::show_sign_in_view},
        {"sign-up", &QRLWelcomeWindowController::show_sign_up_view},
        {"tour-1", &QRLWelcomeWindowController::show_tour_part_one_view},
        {"tour-2", &QRLWelcomeWindowController::show_tour_part_two_view},
        {"tour-3", &QRLWelcomeWindowController::show_tour_part_three_view}};
    welcome.sign_in_view_controller()->set_username(QStringLiteral("demo"));
    for (const auto &[name, show] : screens) {
        (welcome.*show)();
        settle();
        if (!save(welcome.window()->grab(),
                  out.filePath(QStringLiteral("welcome-%1.png").arg(QLatin1String(name)))))
            return fail(QStringLiteral("cannot write to ") + out.path());
    }
    welcome.close();

    // The SSH key pair window: offering a new key, then offering to register the one found.
    QRLSSHKeyPairWindowController key_window;
    const std::pair<const char *, void (QRLSSHKeyPairWindowController::*)()> views[] = {
        {"generate", &QRLSSHKeyPairWindowController::show_generate_keypair_window},
        {"register", &QRLSSHKeyPairWindowController::show_register_keypair_window}};
    for (const auto &[name, show] : views) {
        (key_window.*show)();
        if (!QTest::qWaitForWindowExposed(key_window.window()))
            return fail(QStringLiteral("the key pair window did not show"));
        settle();
        if (!save(key_window.window()->grab(),
                  out.filePath(QStringLiteral("key-pair-%1.png").arg(QLatin1String(name)))))
            return fail(QStringLiteral("cannot write to ") + out.path());
    }
    key_window.window()->hide();

    // The preferences window, each pane in turn, for the demo user with the key pair and the
    // running box's port forwards and file sync.
    QRLPreferencesWindowController preferences;
    preferences.show_window();
    if (!QTest::qWaitForWindowExposed(preferences.window()))
        return fail(QStringLiteral("the preferences window did not show"));
    const std::pair<const char *, void (QRLPreferencesWindowController::*)()> panes[] = {
        {"general", &QRLPreferencesWindowController::show_general_preferences_view},
        {"account", &QRLPreferencesWindowController::show_account_preferences_view},
        {"ssh-keys", &QRLPreferencesWindowController::show_ssh_keys_preferences_view},
        {"port-forwarding", &QRLPreferencesWindowController::show_tunneling_preferences_view},
        {"file-sync", &QRLPreferencesWindowController::show_file_sync_preferences_view}};
    for (const auto &[name, show] : panes) {
        (preferences.*show)();
        settle();
        settle();
        if (!save(preferences.window()->grab(),
                  out.filePath(QStringLiteral("preferences-%1.png").arg(QLatin1String(name)))))
            return fail(QStringLiteral("cannot write to ") + out.path());
    }
    return 0;
}
