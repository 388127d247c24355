#pragma once

#include "DevBoxHost.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

// The dev service's boxes: each running box a host of its own (DevBoxHost) whose OpenSSH
// server (/usr/sbin/sshd, run for each connection) the service reaches on a port of
// 127.0.0.1; public-key logins only.
//
// Everything of box <id> lives in <data_dir>/boxes/<id>/: the server's generated config, its
// host key (made once, kept across restarts) and log, the authorized keys and the box's home
// directory with workspace/ in it. A session starts in that home with HOME set to it, so the
// unison root ssh://<login>@127.0.0.1:<port>/workspace is the box's workspace.
//
// Logins are accepted for login_name() only: "quarlo" when the service runs as root (a system
// user that scripts/install-deps creates), else the user running the service (a server that
// does not run as root can only log in its own user). When running as root, the folders on the
// way to the boxes are made searchable for the login user: the data dir itself and its parents
// inside the system's temporary directory. When the data dir lies below another folder that
// user cannot enter (root's home, say), the box homes, keys and session wrappers live in
// <login user's home>/boxes-<hash of data dir>/<id>/ instead.
//
// All calls belong to the thread that created the object. Nothing of a box outlives this
// object or the process: see DevBoxHost.
class DevBoxServers : public QObject
{
    Q_OBJECT

public:
    // Boxes with a network of their own where this process may make one.
    explicit DevBoxServers(const QString &data_dir, QObject *parent = nullptr);
    DevBoxServers(const QString &data_dir, DevBoxHost::Network network, QObject *parent = nullptr);
    ~DevBoxServers() override;

    // The login name the boxes accept.
    QString login_name() const;
    DevBoxHost::Network network() const { return m_network; }

    // Starts the box and returns once it accepts connections (waiting at most
    // start_timeout for it). Listens on preferred_port when it is free (0: any free port),
    // else on a free port chosen by the system. Returns the port, or 0 with *error set.
    // Starting a running box returns its current port.
    quint16 start(qint64 box_id, quint16 preferred_port, QString *error = nullptr);

    // Stops the box: every process of it ends (its sessions and whatever they started) and the
    // port refuses connections. Nothing happens for a box that is not running.
    void stop(qint64 box_id);

    // A crash: as stop(), box files left as they are.
    void kill(qint64 box_id);

    // Stops every server (service shutdown); nothing is left running afterwards.
    void stop_all();

    bool is_running(qint64 box_id) const;
    // The port of the running server, 0 when the box is not running.
    quint16 port(qint64 box_id) const;
    // The process id of the running box's init, 0 when the box is not running.
    qint64 server_pid(qint64 box_id) const;

    // Replaces the box's authorized keys (OpenSSH public key lines: "<type> <base64> [comment]").
    // Takes effect at once, also for a running server. Lines that are not plain public keys
    // (options, control characters, unknown types) are left out. Returns false, with *error set,
    // when the file could not be written.
    bool set_authorized_keys(qint64 box_id, const QStringList &openssh_public_key_lines,
                             QString *error = nullptr);

    // The box's host public key line ("ssh-ed25519 AAAA... comment"), made if it does not exist
    // yet; empty with *error set when it cannot be made.
    QString host_public_key(qint64 box_id, QString *error = nullptr);

    // The box's home directory (contains workspace/).
    QString home_dir(qint64 box_id) const;

    // How long start() waits for a server; 10 s unless changed.
    std::chrono::milliseconds start_timeout = std::chrono::seconds(10);

Q_SIGNALS:
    // A box ended without stop()/kill()/stop_all() (its init was killed from outside).
    void server_exited(qint64 box_id);

private:
    QString box_dir(qint64 box_id) const;
    QString user_area(qint64 box_id) const;
    bool prepare_user_area(qint64 box_id, QString *error);
    bool write_config(qint64 box_id, QString *error);
    void end_box(qint64 box_id);

    QString m_data_dir;
    DevBoxHost::Network m_network;
    QString m_login;
    bool m_as_root = false;
    uint m_login_uid = 0;
    uint m_login_gid = 0;
    QString m_login_home;
    QString m_user_root; // holds <id>/home, <id>/authorized_keys, <id>/session
    QHash<qint64, DevBoxHost *> m_boxes;
};
