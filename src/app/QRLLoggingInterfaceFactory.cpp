/*
 * Turns requests to show windows, menus and prompts into log lines, so the controller can run
 * without widgets. The classes stay in the unnamed namespace, and callers own them through the
 * interface types alone.
 */
#include "QRLLoggingInterfaceFactory.h"

#include "QRLLog.h"

#include <QString>

namespace {

class LoggedWindow : public QRLWindowController
{
public:
    explicit LoggedWindow(QString name) : m_name(std::move(name)) {}
    // Nothing records whether the window is open, so repeated calls log the same line again.
    void show_window() override { QRLLog(QStringLiteral("window: show ") + m_name); }
    void close() override { QRLLog(QStringLiteral("window: close ") + m_name); }

private:
    QString m_name;
};

// bring_to_front is not overridden, so that request falls to the empty base method and leaves no
// log line.
class LoggedStatusMenu : public QRLStatusMenu
{
public:
    void setup_menu() override { QRLLog("status menu: set up"); }
    void teardown_menu() override { QRLLog("status menu: torn down"); }
};

class LoggedKeyPairPrompt : public QRLKeyPairPrompt
{
public:
    void show_generate_keypair_window() override { QRLLog("window: show generate key pair"); }
    void show_register_keypair_window() override { QRLLog("window: show register key pair"); }
};

} // namespace

std::unique_ptr<QRLWindowController> QRLLoggingInterfaceFactory::make_welcome_window_controller()
{
    // The name only serves to tell the two windows apart in the log.
    return std::make_unique<LoggedWindow>(QStringLiteral("welcome"));
}

std::unique_ptr<QRLWindowController>
QRLLoggingInterfaceFactory::make_preferences_window_controller()
{
    return std::make_unique<LoggedWindow>(QStringLiteral("preferences"));
}

std::unique_ptr<QRLStatusMenu> QRLLoggingInterfaceFactory::make_status_menu_controller()
{
    return std::make_unique<LoggedStatusMenu>();
}

std::unique_ptr<QRLKeyPairPrompt> QRLLoggingInterfaceFactory::make_ssh_key_pair_window_controller()
{
    return std::make_unique<LoggedKeyPairPrompt>();
}
