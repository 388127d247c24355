// quarlo-screenshots OUTPUT_DIR: draws the tray menu (the demo boxes, one submenu open) and
// every welcome screen into PNG files. Run by scripts/screenshots inside an X session with a
// tray host; it starts its own dev service.

#include "QRLBoxMenuController.h"
#include "QRLMenuTestApp.h"
#include "QRLRecordingDesktop.h"
#include "QRLSignInView.h"
#include "QRLSignInViewController.h"
#include "QRLStatusItem.h"
#include "QRLStatusMenuController.h"
#include "QRLWelcomeViewController.h"
#include "QRLWelcomeWindowController.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextStream>

namespace {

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
    std::unique_ptr<QRLMenuTestApp> app;
    const QString error = QRLMenuTest::start_signed_in(service, app);
    if (!error.isEmpty())
        return fail(error);
    if (!QRLMenuTest::fetch_boxes(*app))
        return fail(QStringLiteral("the box list could not be fetched"));
    app->state.set_connected(true);

    // The tray menu, with the stopped box's submenu open.
    if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000))
        return fail(QStringLiteral("no system tray (is trayer running?)"));
    QRLRecordingDesktop desktop;
    QRLStatusMenuController menu(&desktop);
    menu.setup_menu();
    QSystemTrayIcon *icon = menu.status_item()->tray_icon();
    if (!QTest::qWaitFor(
            [&] { return icon->geometry().isValid() && menu.box_menu_items().size() == 3; }, 20000))
        return fail(QStringLiteral("the tray icon or the box entries did not appear"));
    menu.status_item()->open_menu();
    if (!QTest::qWaitFor([&] { return menu.menu()->isVisible(); }, 20000))
        return fail(QStringLiteral("the menu did not open"));
    QAction *entry = menu.box_menu_items().at(1);
    menu.menu()->setActiveAction(entry);
    QTest::keyClick(menu.menu(), Qt::Key_Right);
    if (!QTest::qWaitFor([&] { return entry->menu()->isVisible(); }, 20000))
        return fail(QStringLiteral("the submenu did not open"));
    settle();
    const QRect area = (menu.menu()->geometry() | entry->menu()->geometry() | icon->geometry())
                           .adjusted(-12, 0, 12, 12)
                           .intersected(QGuiApplication::primaryScreen()->geometry());
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    if (!save(screen.copy(area.topLeft().x(), 0, area.width(), area.bottom() + 1),
              out.filePath(QStringLiteral("tray-menu.png"))))
        return fail(QStringLiteral("cannot write to ") + out.path());
    menu.menu()->hide();
    menu.teardown_menu();

    // The welcome window's screens.
    QRLWelcomeWindowController welcome(&desktop);
    welcome.show_window();
    QTest::qWaitForWindowExposed(welcome.window());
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
    return 0;
}
