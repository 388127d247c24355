#pragma once

#include "QRLAPI.h"
#include "QRLBoxServices.h"
#include "QRLModel.h"

#include <QString>
#include <QVariant>

// One of the user's boxes (remote development machines): identity, name, state and SSH endpoint,
// derived values the menus bind to, and the three box actions.
class QRLBox : public QRLModel
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE set_name NOTIFY name_changed)
    Q_PROPERTY(QString state READ state WRITE set_state NOTIFY state_changed)
    Q_PROPERTY(QString host READ host WRITE set_host NOTIFY host_changed)
    Q_PROPERTY(QVariant port READ port WRITE set_port NOTIFY port_changed)
    // The box's tunnel and file-sync services (none where the app runs neither).
    Q_PROPERTY(QRLBoxTunnelsService *ssh_tunnels READ ssh_tunnels CONSTANT)
    Q_PROPERTY(QRLBoxFileSyncService *file_sync READ file_sync CONSTANT)
    // Derived (declared with dependent_property).
    Q_PROPERTY(QString state_description READ state_description)
    Q_PROPERTY(QString state_image READ state_image)
    Q_PROPERTY(bool can_access_box READ can_access_box)
    Q_PROPERTY(bool can_start READ can_start)
    Q_PROPERTY(bool can_restart READ can_restart)
    Q_PROPERTY(bool can_shut_down READ can_shut_down)
    Q_PROPERTY(bool can_run_tasks READ can_run_tasks)
    Q_PROPERTY(bool can_perform_action READ can_perform_action)
    Q_PROPERTY(QString ssh_uri READ ssh_uri)
    Q_PROPERTY(QString web_ide_path READ web_ide_path)

public:
    static inline const QString STATE_RUNNING = QStringLiteral("running");
    static inline const QString STATE_STOPPED = QStringLiteral("stopped");
    static inline const QString STATE_TERMINATED = QStringLiteral("terminated");
    static inline const QString STATE_SUSPENDED = QStringLiteral("suspended");
    static inline const QString STATE_DEFAULT = QStringLiteral("default");
    static inline const QString STATE_REMOVED = QStringLiteral("removed");

    explicit QRLBox(const QJsonObject &attributes = {});
    ~QRLBox() override;

    // A null QString is none.
    QString name() const { return m_name; }
    void set_name(const QString &name);
    QString state() const { return m_state; }
    void set_state(const QString &state);
    QString host() const { return m_host; }
    void set_host(const QString &host);
    // The port (qlonglong) or an invalid QVariant.
    QVariant port() const { return m_port; }
    void set_port(const QVariant &port);
    QRLBoxTunnelsService *ssh_tunnels() const { return m_ssh_tunnels; }
    QRLBoxFileSyncService *file_sync() const { return m_file_sync; }

    // Null when the state is null; otherwise "State: " + the state capitalised.
    QString state_description() const;
    // "state-green", "state-red", "state-gray" or "state-yellow".
    QString state_image() const;
    bool can_access_box() const { return m_state == STATE_RUNNING; }
    bool can_start() const { return m_state == STATE_STOPPED; }
    bool can_restart() const { return m_state == STATE_RUNNING; }
    bool can_shut_down() const { return m_state == STATE_RUNNING; }
    bool can_run_tasks() const { return m_state == STATE_RUNNING; }
    bool can_perform_action() const { return can_start() || can_restart() || can_shut_down(); }
    // "ssh://quarlo@" + host + ":" + port, or null (the login name is the box_user setting,
    // "quarlo" by default).
    QString ssh_uri() const;
    // "/app#/boxes/" + id + "/ide", or null.
    QString web_ide_path() const;

    // PUT /boxes/<id>/start, /restart, /stop (any thread; returns at once). The handler, if any,
    // gets the answer on the main thread.
    void start(QRLCompletion handler = {});
    void restart(QRLCompletion handler = {});
    void shut_down(QRLCompletion handler = {});

Q_SIGNALS:
    void name_changed();
    void state_changed();
    void host_changed();
    void port_changed();

protected:
    // The box's own sub-objects (tunnels, file sync) never come from the service.
    bool is_shielded_attribute(const QString &name) const override;

private:
    void send_action(const QString &action, QRLCompletion handler);

    QString m_name, m_state, m_host;
    QVariant m_port;
    QRLBoxTunnelsService *m_ssh_tunnels = nullptr; // children of the box
    QRLBoxFileSyncService *m_file_sync = nullptr;
};
