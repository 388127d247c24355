/*
 * Builds the concrete widget controller behind each abstract window or menu type, so callers
 * depend on the interfaces alone and the concrete headers stay in this source file. Every call
 * makes a new object owned by the caller; nothing is cached here.
 */
#include "QRLWidgetInterfaceFactory.h"

#include "QRLPreferencesWindowController.h"
#include "QRLSSHKeyPairWindowController.h"
#include "QRLStatusMenuController.h"
#include "QRLWelcomeWindowController.h"

std::unique_ptr<QRLWindowController> QRLWidgetInterfaceFactory::make_welcome_window_controller()
{
    return std::make_unique<QRLWelcomeWindowController>();
}

std::unique_ptr<QRLPreferencesWindow>
QRLWidgetInterfaceFactory::make_preferences_window_controller()
{
    return std::make_unique<QRLPreferencesWindowController>();
}

std::unique_ptr<QRLStatusMenu> QRLWidgetInterfaceFactory::make_status_menu_controller()
{
    return std::make_unique<QRLStatusMenuController>();
}

std::unique_ptr<QRLKeyPairPrompt> QRLWidgetInterfaceFactory::make_ssh_key_pair_window_controller()
{
    return std::make_unique<QRLSSHKeyPairWindowController>();
}
