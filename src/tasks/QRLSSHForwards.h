#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>

class QRLSSHTunnel;

// The port forwards of one box, each on its own, over a running ssh control master (the tunnel
// task's client): a forward is added with "ssh -O forward" and removed with "ssh -O cancel", so
// adding, removing or failing one leaves the master and every other forward, with the
// connections they carry, as they are. (One client per forward would do the same at the price
// of a login each, and a forward added would wait for that login; through the master it is up
// in a few milliseconds.)
//
// A forward listens on each address of its list separately (for a local port: 127.0.0.1 and,
// where this computer has it, ::1), and is up (the tunnel's state Listening) only once every one
// of them is: ssh itself is content with any one, and a port taken on one address only would
// then quietly lead to the local program instead of the box. When one address fails, the others
// are given back and the forward is an error naming the program that holds the port; it is
// tried again every `retry_delay` until it comes up.
//
// Main thread only.
class QRLSSHForwards : public QObject
{
    Q_OBJECT

public:
    // How to reach the master: its control socket and the arguments that name the box.
    struct Master
    {
        QString socket_path;
        QStringList destination; // e.g. "-p", "2222", "quarlo@127.0.0.1"
        qint64 pid = 0;          // the master's process, left out when looking for a port's holder
    };

    explicit QRLSSHForwards(std::chrono::milliseconds retry_delay, QObject *parent = nullptr);
    ~QRLSSHForwards() override;

    // The addresses a forward listens on: the loopback ones of this computer, or with `shared`
    // every address ("*", which ssh binds in each family).
    static QStringList listen_addresses(bool shared);
    // The forward argument for one address: "127.0.0.1:3000:localhost:3000",
    // "[::1]:3000:localhost:3000".
    static QString forward_spec(const QString &address, int local_port, const QString &host,
                                int remote_port);

    // The master is up: the forwards of the last update() are set up through it.
    void attach(const Master &master, const QStringList &addresses);
    // The master is gone (its forwards with it): nothing is pending, nothing listens. Errors stay
    // on their tunnels until the next attempt.
    void detach();
    bool attached() const { return !m_master.socket_path.isEmpty(); }

    // The forwards wanted now; each is added or removed as it differs from the last call.
    void update(const QList<QRLSSHTunnel *> &tunnels);

    // Called for a forward that failed with a new message (for a notification).
    std::function<void(QRLSSHTunnel *, const QString &)> on_failed;

    // True while commands are queued or running (tests wait for it).
    bool busy() const { return m_running || !m_queue.empty(); }

private:
    struct Forward
    {
        QPointer<QRLSSHTunnel> tunnel;
        int local_port = 0;
        QString host;
        int remote_port = 0;
        QStringList bound; // addresses listened on
        int attempt = 0;   // which attempt the pending commands belong to
        bool failed = false;
        bool adding = false;
    };
    struct Command
    {
        QStringList arguments;
        std::function<void(bool ok)> done;
    };

    static QString key_of(const QRLSSHTunnel *tunnel);
    void add(const QString &key);
    void bind_next(const QString &key, int attempt, QStringList remaining);
    void fail(const QString &key, const QString &address);
    void cancel(const Forward &forward, const QStringList &addresses);
    void retry();
    void run(QStringList arguments, std::function<void(bool ok)> done);
    void run_next();
    void mark_listening(Forward &forward);

    Master m_master;
    QStringList m_addresses;
    QHash<QString, Forward> m_forwards; // by "local:host:remote"
    QList<QPointer<QRLSSHTunnel>> m_wanted;
    std::deque<Command> m_queue;
    bool m_running = false;
    int m_generation = 0; // a command of an earlier master reports nothing
    int m_attempts = 0;   // numbers each attempt at a forward
    QTimer m_retry;
};
