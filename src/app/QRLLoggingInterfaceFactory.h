#pragma once

#include "QRLInterfaceFactory.h"

// Stands in for the windows and the tray menu while the app has none: logs what it would show.
class QRLLoggingInterfaceFactory : public QRLInterfaceFactory
{
public:
    std::unique_ptr<QRLWindowController> make_welcome_window_controller() override;
    std::unique_ptr<QRLWindowController> make_preferences_window_controller() override;
    std::unique_ptr<QRLStatusMenu> make_status_menu_controller() override;
    std::unique_ptr<QRLKeyPairPrompt> make_ssh_key_pair_window_controller() override;
};
