#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;

// The SSH servers of the dev service's boxes: one OpenSSH server (/usr/sbin/sshd) per running
// box, on 127.0.0.1, public-key logins only.
//
// Everything of box <id> lives in <data_dir>/boxes/<id>/: the server's generated config, its
// host key (made once, kept across restarts), its pid file and log, the authorized keys and the
// box's home directory with workspace/ in it. A session starts in that home with HOME set to
// it, so the unison root ssh://<login>@127.0.0.1:<port>/workspace is the box's workspace.
//
// Logins are accepted for login_name() only: "quarlo" when the service runs as root (a system
// user that scripts/install-deps creates), else the user running the service (a server that
// does not run as root can only log in its own user). When running as root, the folders on the
// way to the boxes are made searchable for the login user: the data dir itself and its parents
// inside the system's temporary directory. When the data dir lies below another folder that
// user cannot enter (root's home, say), the box homes, keys and session wrappers live in
// <login user's home>/boxes-<hash of data dir>/<id>/ instead.
//
// All calls belong to the thread that created the object. No server outlives this object: the
// destructor stops them all, and a server whose parent process dies gets SIGKILL. Its open
// connections cannot be bound to the service that way; the constructor ends those that an
// earlier object on the same data dir left behind (SSH connections and every process of the
// sessions started in them), before any box of its own runs.
class DevBoxServers : public QObject
{
    Q_OBJECT

public:
    explicit DevBoxServers(const QString &data_dir, QObject *parent = nullptr);
    ~DevBoxServers() override;

    // The login name the boxes accept.
    QString login_name() const;

    // Starts the box's server and waits (at most start_timeout_ms) until it accepts
    // connections. Listens on preferred_port when it is free (0: any free port), else on a
    // free port chosen by the system. Returns the port, or 0 with *error set. Starting a
    // running box returns its current port.
    quint16 start(qint64 box_id, quint16 preferred_port, QString *error = nullptr);

    // Stops the server gracefully and ends the box's open sessions; afterwards the port refuses
    // connections. Nothing happens for a box that is not running.
    void stop(qint64 box_id);

    // A crash: SIGKILL to the server and its sessions, box files left as they are.
    void kill(qint64 box_id);

    // Stops every server (service shutdown); nothing is left running afterwards.
    void stop_all();

    bool is_running(qint64 box_id) const;
    // The port of the running server, 0 when the box is not running.
    quint16 port(qint64 box_id) const;
    // The process id of the running server, 0 when the box is not running.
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
    int start_timeout_ms = 10000;

Q_SIGNALS:
    // A server ended without stop()/kill()/stop_all() (it crashed or was killed from outside).
    void server_exited(qint64 box_id);

private:
    struct Box;

    QString box_dir(qint64 box_id) const;
    QString user_area(qint64 box_id) const;
    bool prepare_user_area(qint64 box_id, QString *error);
    bool write_config(qint64 box_id, quint16 port, QString *error);
    quint16 launch(qint64 box_id, quint16 port, bool *address_in_use, QString *error);
    void end_server(qint64 box_id, bool graceful);
    void kill_leftover(qint64 box_id);
    void end_leftovers();
    void end_leftover_sessions(qint64 box_id);

    QString m_data_dir;
    QString m_login;
    bool m_as_root = false;
    uint m_login_uid = 0;
    uint m_login_gid = 0;
    QString m_login_home;
    QString m_user_root; // holds <id>/home, <id>/authorized_keys, <id>/session
    QHash<qint64, Box *> m_boxes;
};
