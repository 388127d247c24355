#pragma once

#include "QRLListeningSockets.h"
#include "QRLTask.h"

#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>

// Reads the box's TCP socket tables (/proc/net/tcp and /proc/net/tcp6) every `interval`
// through one long-lived session over the box's shared connection (the tunnel client's control
// master), and hands each snapshot on, with the login user's uid, to whoever decides what the
// ports mean (QRLPortDetection). The session prints "uid N" first, then each snapshot followed
// by a line "@@". A session that ends while watching is wanted is started again after
// `retry_delay`.
//
// Main thread only.
class QRLBoxPortWatcher : public QRLTask
{
    Q_OBJECT

public:
    QRLBoxPortWatcher(std::chrono::milliseconds interval, std::chrono::milliseconds retry_delay,
                      QObject *parent = nullptr);
    ~QRLBoxPortWatcher() override;

    // The command the box runs.
    static QString remote_command(std::chrono::milliseconds interval);

    // Starts watching through the master (ssh_options: "-S", its socket; destination: the
    // box's "-p", port and login); a session already running for them is kept.
    void watch(const QStringList &ssh_options, const QStringList &destination);
    void unwatch();
    bool watching() const { return !m_destination.isEmpty(); }

    void child_process_did_write_to_stdout(const QString &text) override;
    void child_process_did_terminate(int status) override;

Q_SIGNALS:
    // A new session began: its first snapshot is the box's baseline.
    void session_started();
    void snapshot(const QList<QRLListeningSockets::Socket> &sockets, qint64 login_uid);

protected:
    std::unique_ptr<QRLChildProcess> initialize_child_process() override;

private:
    const std::chrono::milliseconds m_interval;
    QStringList m_ssh_options;
    QStringList m_destination;
    QString m_partial;
    QString m_tables;
    qint64 m_uid = -1;
    QTimer m_restart;
};
