#pragma once

#include "QRLObserver.h"
#include "QRLViewController.h"

#include <QString>
#include <memory>

namespace Ui {
class GeneralPreferencesView;
}
class QRLLicensesWindowController;

// The "General" pane: the version, and the switches for debug logging, starting at login,
// desktop notifications and the boxes' entries in ~/.ssh/config (with the Include line to add by
// hand when the app may not write that file). Each switch starts from its preference and, when it
// changes (only then), writes the preference at once and acts on it: the login item is added or
// removed; the debug log and the notifier read their preference at every use. "Licenses…" opens the
// licences window (made at the first click, then reused).
class QRLGeneralPreferencesViewController : public QRLViewController, public QRLObserver
{
    Q_OBJECT
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(bool notification_center_available READ notification_center_available CONSTANT)
    Q_PROPERTY(
        bool debug_enabled READ debug_enabled WRITE set_debug_enabled NOTIFY debug_enabled_changed)
    Q_PROPERTY(bool add_as_login_item READ add_as_login_item WRITE set_add_as_login_item NOTIFY
                   add_as_login_item_changed)
    // The boxes' entries in ~/.ssh/config (none where the app keeps none): its switch and, when
    // the Include line could not be written, the line to add by hand.
    Q_PROPERTY(QObject *ssh_config READ ssh_config CONSTANT)
    Q_PROPERTY(bool show_desktop_notifications READ show_desktop_notifications WRITE
                   set_show_desktop_notifications NOTIFY show_desktop_notifications_changed)
    // "Sync Complete" for every run, not only when it is news.
    Q_PROPERTY(bool notify_every_sync READ notify_every_sync WRITE set_notify_every_sync NOTIFY
                   notify_every_sync_changed)

public:
    explicit QRLGeneralPreferencesViewController(QObject *parent = nullptr);
    ~QRLGeneralPreferencesViewController() override;

    QString version() const { return m_version; }
    // True when the session bus has a desktop notification service.
    bool notification_center_available() const { return m_notification_center_available; }
    bool debug_enabled() const { return m_debug_enabled; }
    void set_debug_enabled(bool value);
    bool add_as_login_item() const { return m_add_as_login_item; }
    void set_add_as_login_item(bool value);
    bool show_desktop_notifications() const { return m_show_desktop_notifications; }
    void set_show_desktop_notifications(bool value);
    bool notify_every_sync() const { return m_notify_every_sync; }
    void set_notify_every_sync(bool value);

    QObject *ssh_config() const;

    void did_click_licenses_button();
    QRLLicensesWindowController *licences_window_controller() const
    {
        return m_licences_window_controller.get();
    }

    Ui::GeneralPreferencesView *ui() const { return m_ui.get(); }

Q_SIGNALS:
    void debug_enabled_changed();
    void add_as_login_item_changed();
    void show_desktop_notifications_changed();
    void notify_every_sync_changed();

protected:
    QWidget *load_view() override;

private:
    void bind_ssh_config();
    void debug_enabled_did_change(const QVariant &value);
    void add_as_login_item_did_change(const QVariant &value);
    void show_desktop_notifications_did_change(const QVariant &value);

    std::unique_ptr<Ui::GeneralPreferencesView> m_ui;
    QString m_version;
    bool m_notification_center_available = false;
    bool m_debug_enabled = false;
    bool m_add_as_login_item = false;
    bool m_show_desktop_notifications = false;
    bool m_notify_every_sync = false;
    std::unique_ptr<QRLLicensesWindowController> m_licences_window_controller;
};
