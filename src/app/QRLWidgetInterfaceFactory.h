/*
 * Declares overrides that return owning pointers to abstract types, so including it brings in no
 * concrete controller and the caller decides each object's lifetime.
 */
#pragma once

#include "QRLInterfaceFactory.h"

// The application's windows and menus, made of widgets.
class QRLWidgetInterfaceFactory : public QRLInterfaceFactory
{
public:
    std::unique_ptr<QRLWindowController> make_welcome_window_controller() override;
    std::unique_ptr<QRLPreferencesWindow> make_preferences_window_controller() override;
    std::unique_ptr<QRLStatusMenu> make_status_menu_controller() override;
    std::unique_ptr<QRLKeyPairPrompt> make_ssh_key_pair_window_controller() override;
};
