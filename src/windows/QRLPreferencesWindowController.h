#pragma once

#include "QRLInterfaceFactory.h"

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

namespace Ui {
class PreferencesWindow;
}
class QAction;
class QToolBar;
class QRLViewController;
class QRLGeneralPreferencesViewController;
class QRLAccountPreferencesViewController;
class QRLSSHKeysPreferencesViewController;
class QRLTunnelingPreferencesViewController;
class QRLFileSyncPreferencesViewController;

// The preferences window: a toolbar of five items, each showing one pane. Switching panes gives
// the window the pane's title and size, keeping its top-left corner where it was. Panes are
// made the first time they are chosen and live as long as this controller. The window is built
// with the controller and loaded (General shown) at the first show_window; later openings show
// the pane last chosen. Closing the window keeps everything.
class QRLPreferencesWindowController : public QObject, public QRLPreferencesWindow
{
public:
    static inline const QString GENERAL_PREFERENCES = QStringLiteral("GeneralPreferences");

    explicit QRLPreferencesWindowController(QObject *parent = nullptr);
    ~QRLPreferencesWindowController() override;

    // Shows the window in front and activates it.
    void show_window() override;
    void close() override;

    void show_general_preferences_view();
    void show_account_preferences_view();
    void show_ssh_keys_preferences_view();
    void show_tunneling_preferences_view();
    void show_file_sync_preferences_view();
    void show_file_sync_of(const QString &box_name) override;

    QMainWindow *window() const { return m_window; }
    QToolBar *toolbar() const;
    // Shown as the window's content while the window changes size.
    QWidget *empty_view() const { return m_empty_view; }
    // The window's content now: a pane's view, or the empty view.
    QWidget *content_view() const;
    // The toolbar item with that identifier ("GeneralPreferences", ...), or nullptr.
    QAction *toolbar_item(const QString &identifier) const;
    // The identifier of the checked toolbar item (empty when none is).
    QString selected_toolbar_item_identifier() const;

    QRLGeneralPreferencesViewController *general_preferences_view_controller() const
    {
        return m_general.get();
    }
    QRLAccountPreferencesViewController *account_preferences_view_controller() const
    {
        return m_account.get();
    }
    QRLSSHKeysPreferencesViewController *ssh_keys_preferences_view_controller() const
    {
        return m_ssh_keys.get();
    }
    QRLTunnelingPreferencesViewController *tunneling_preferences_view_controller() const
    {
        return m_tunneling.get();
    }
    QRLFileSyncPreferencesViewController *file_sync_preferences_view_controller() const
    {
        return m_file_sync.get();
    }

private:
    void window_did_load();
    void show_view_controller(QRLViewController *pane, QAction *item);

    std::unique_ptr<Ui::PreferencesWindow> m_ui;
    QPointer<QMainWindow> m_window;
    QPointer<QWidget> m_empty_view;
    bool m_window_loaded = false;
    std::unique_ptr<QRLGeneralPreferencesViewController> m_general;
    std::unique_ptr<QRLAccountPreferencesViewController> m_account;
    std::unique_ptr<QRLSSHKeysPreferencesViewController> m_ssh_keys;
    std::unique_ptr<QRLTunnelingPreferencesViewController> m_tunneling;
    std::unique_ptr<QRLFileSyncPreferencesViewController> m_file_sync;
};
