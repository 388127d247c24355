#pragma once

#include <memory>

class QString;

// What the application controller shows, created through one factory: the welcome and
// preferences windows, the status (tray) menu and the key-pair prompts. The menu and window
// layers implement these with widgets; tests use a recording implementation. All calls come on
// the main thread.

class QRLWindowController
{
public:
    virtual ~QRLWindowController() = default;
    virtual void show_window() = 0;
    virtual void close() = 0;
};

// The preferences window, which can also be opened on one box's file sync (a notification's
// "Review…" and "Resolve…").
class QRLPreferencesWindow : public QRLWindowController
{
public:
    // Shows the window on the File Synchronization pane with the box of that name chosen (the
    // pane's own choice where there is no such box).
    virtual void show_file_sync_of(const QString &box_name) = 0;
};

class QRLStatusMenu
{
public:
    virtual ~QRLStatusMenu() = default;
    virtual void setup_menu() = 0;
    virtual void teardown_menu() = 0;
    // Shows the menu (or the window that holds it): another launch asked for the app.
    virtual void bring_to_front() {}
};

class QRLKeyPairPrompt
{
public:
    virtual ~QRLKeyPairPrompt() = default;
    virtual void show_generate_keypair_window() = 0;
    virtual void show_register_keypair_window() = 0;
};

class QRLInterfaceFactory
{
public:
    virtual ~QRLInterfaceFactory() = default;
    virtual std::unique_ptr<QRLWindowController> make_welcome_window_controller() = 0;
    virtual std::unique_ptr<QRLPreferencesWindow> make_preferences_window_controller() = 0;
    virtual std::unique_ptr<QRLStatusMenu> make_status_menu_controller() = 0;
    virtual std::unique_ptr<QRLKeyPairPrompt> make_ssh_key_pair_window_controller() = 0;
};
