#pragma once

// The process-wide access to the long-lived objects. Lower layers see only this narrow
// interface; the application controller implements it and installs itself. Tests install
// their own implementation. Subsystems add accessors here as forward declarations (no
// includes of higher layers), each returning nullptr by default.
class QObject;
class QString;
class QRLTaskManager;
class QRLAPI;
class QRLBoxCollection;
class QRLPublicKeyCollection;
class QRLUser;
class QRLNotifier;
class QRLJobManager;
class QRLPusher;
class QRLSSHKeyPair;
class QRLBox;
class QRLManagedSSHConfig;
class QRLBoxTunnelsService;
class QRLBoxFileSyncService;
class QRLConnectionHold;
struct QRLUserEvent;

class QRLAppInterface
{
public:
    virtual ~QRLAppInterface() = default;
    virtual QRLTaskManager *task_manager() const { return nullptr; }
    virtual QRLAPI *api() const { return nullptr; }
    virtual QRLBoxCollection *boxes() const { return nullptr; }
    virtual QRLPublicKeyCollection *public_keys() const { return nullptr; }
    virtual QRLUser *current_user() const { return nullptr; }
    virtual QRLNotifier *notifier() const { return nullptr; }
    virtual QRLJobManager *jobs() const { return nullptr; }
    virtual QRLPusher *pusher() const { return nullptr; }
    virtual QRLSSHKeyPair *ssh_key_pair() const { return nullptr; }
    // The boxes' entries in the user's SSH configuration.
    virtual QRLManagedSSHConfig *ssh_config() const { return nullptr; }
    // True when the current user is known, the push channel is connected and the last box
    // fetch succeeded (observable on the controller as "connected").
    virtual bool connected() const { return false; }
    // The QObject that carries the observable "connected" property, for observers.
    virtual QObject *app_object() const { return nullptr; }
    // The settled view of "connected" that the boxes' tunnels and file sync run by: rides out a
    // short outage, ends at sign-out (observable as "held").
    virtual QRLConnectionHold *connection_hold() const { return nullptr; }

    // The per-box tunnel and file-sync services, made by each new box for itself (it takes
    // ownership as their parent). None where the app does not run them.
    virtual QRLBoxTunnelsService *make_ssh_tunnels(QRLBox *box) const
    {
        (void)box;
        return nullptr;
    }
    virtual QRLBoxFileSyncService *make_file_sync(QRLBox *box) const
    {
        (void)box;
        return nullptr;
    }

    // Something the user may be told about (main thread); the app decides whether and how.
    virtual void report(const QRLUserEvent &event) { (void)event; }

    // Window and menu operations.
    virtual void open_welcome_window() {}
    virtual void close_welcome_window() {}
    virtual void open_preferences_window() {}
    virtual void close_preferences_window() {}
    // The preferences window on the File Synchronization pane, with this box chosen.
    virtual void open_file_sync_preferences(const QString &box_name) { (void)box_name; }
    virtual void sign_out() {}
};

// The installed application, or nullptr before the controller exists.
QRLAppInterface *qrl_app();
void qrl_install_app(QRLAppInterface *app);
