#pragma once

#include "QRLBoxSSH.h"
#include "QRLTask.h"

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <chrono>
#include <functional>

// One SSH connection to a box that the box's file sync runs share instead of a handshake each
// (OpenSSH connection sharing): a master client, "quarlo-ssh -M -N", whose control socket lies
// in the app's runtime folder (a folder of the user's alone, mode 0700; ssh makes the socket
// 0600). A client given client_options() opens its session over the master; while there is no
// master (not started yet, ended, its socket gone) the client connects by itself, so a missing
// master never holds a run up.
//
// opened() is emitted once the master listens (its socket appears), so that long-lived clients
// (the box's watcher) start over it instead of connecting by themselves.
//
// A master that ends (the box went away, its link died: the liveness options end it) is
// noticed through its end and started afresh by the next open(); open() also replaces a master
// of another host or port. A socket left by a master that was killed is removed before the
// next one starts, as ssh would otherwise refuse to listen on it.
//
// Main thread only.
class QRLBoxConnection : public QRLTask
{
    Q_OBJECT

public:
    explicit QRLBoxConnection(const QRLBoxSSH::Liveness &liveness = {},
                              const QString &socket_path = default_socket_path());
    ~QRLBoxConnection() override;

    // A fresh socket path in the app's runtime folder: <runtime>/quarlo/ssh-<pid>-<n>. Empty when
    // it would be too long for a Unix socket or hold a space (unison splits its ssh options at
    // spaces): sharing is then off.
    static QString default_socket_path();

    // Makes the socket's folder the user's alone and removes a socket left by a master that was
    // killed (ssh would refuse to listen on it).
    static void prepare_socket(const QString &socket_path);

    QString socket_path() const { return m_socket_path; }
    // Starts a master to host and port unless one to them runs; a master to another host or
    // port is ended first.
    void open(const QVariant &host, const QVariant &port);
    // Ends the master.
    void close();
    // A master runs and listens on its socket.
    bool is_open() const;
    // A master runs and does not listen yet (opened() follows once it does).
    bool opening() const { return m_listen_check.isActive(); }
    // Options that let an ssh client share the master's connection ("-o", "ControlPath=...",
    // "-o", "ControlMaster=no"); none without a usable socket path.
    QStringList client_options() const;
    // Calls `then` (unless `context` is gone) once a master that is starting listens or has
    // ended, or `limit` has passed, and at once when none is starting: a first run waits for
    // the connection instead of making its own handshake beside it, but not for a box that
    // does not answer.
    void when_settled(QObject *context, std::chrono::milliseconds limit,
                      std::function<void()> then);

    void child_process_did_terminate(int status) override;

Q_SIGNALS:
    // The master started by open() listens on its socket.
    void opened();
    // The master ended (or could not start).
    void ended();

protected:
    std::unique_ptr<QRLChildProcess> initialize_child_process() override;

private:
    const QRLBoxSSH::Liveness m_liveness;
    const QString m_socket_path;
    QString m_host;
    QString m_port;
    QTimer m_listen_check; // looks for the socket of a master that is starting
};
