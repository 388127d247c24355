#include "QRLStartup.h"

#include "QRLAppBus.h"
#include "QRLApplicationDelegate.h"
#include "QRLBoot.h"
#include "QRLConstants.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signal_fds[2] = {-1, -1};

void on_termination_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signal_fds[0], &byte, 1);
}

// SIGTERM/SIGINT/SIGHUP end the event loop normally, so child processes are stopped on the way
// out instead of outliving the app. The session is ending: nothing may ask whether to quit (the
// fallback window does when the user closes it), so the loop is ended without close events.
void quit_on_termination_signals(QApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_fds) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        notifier->setEnabled(false);
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(g_signal_fds[1], &byte, 1);
        QCoreApplication::exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal_number, &action, nullptr);
}

} // namespace

int qrl_startup(int argc, char *argv[])
{
    // Everything is linked in statically and registers itself; the boot sequence comes first.
    // The login item is registered once the user has signed in (the application delegate), so
    // an app that was only tried never starts at every login.
    qrl_boot_environment({});

    QApplication app(argc, argv);
    QRLAppBus::register_types(); // before the first use of the session bus
    QApplication::setApplicationName(QStringLiteral("Quarlo"));
    QApplication::setOrganizationName(QStringLiteral("Quarlo"));
    // Lets the desktop match the app's windows with its installed entry and icon.
    QGuiApplication::setDesktopFileName(QLatin1String(QRLConstants::APPLICATION_ID));
    // A tray application: closing the last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    quit_on_termination_signals(app);

    std::unique_ptr<QRLApplicationDelegate> delegate;
    if (const QRLApplicationDelegateFactory factory = qrl_app_delegate_factory())
        delegate = factory();
    if (delegate) {
        QTimer::singleShot(0, &app, [&delegate] { delegate->application_did_finish_launching(); });
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                         [&delegate] { delegate->application_will_terminate(); });
    }
    const int status = QApplication::exec();
    delegate.reset();
    return status;
}
