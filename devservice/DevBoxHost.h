#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class QSocketNotifier;

// One running box, a host of its own.
//
// The service opens the box's port on 127.0.0.1 (this machine's loopback) and gives it to the
// box's init process, which accepts the box's SSH connections and runs `sshd -i` inside the box
// for each. The init is forked from the service itself and runs no other program; it works on
// its own, whatever the service's event loop is doing.
//
// Own network (the service may make namespaces: it runs as root): the init is process 1 of a new
// PID namespace and of a new network namespace whose loopback it brings up. "localhost" in the
// box is the box: a server on port 3000 in one box takes nothing from this machine or another
// box. The files are this machine's (no mount namespace): home, workspace, unison, python3.
// When the init ends, the kernel kills every process of the box with it, however detached.
//
// Shared network (no namespaces, not root): the box uses this machine's loopback; the init is a
// child subreaper, so every process of the box that loses its parent becomes its child, and it
// kills them all before it ends.
//
// Either way the init ends when the control socket closes: when end() closes it, and when the
// service dies, even by SIGKILL (the kernel closes the service's end). Nothing of a box outlives
// the service.
class DevBoxHost : public QObject
{
    Q_OBJECT

public:
    enum class Network { Own, Shared };

    // Own when this process may make PID and network namespaces (tried once), else Shared.
    static Network best_network();

    struct Plan
    {
        Network network = Network::Shared;
        QString sshd_program;
        QStringList sshd_arguments; // e.g. -i -e -f <config>
        QString log_path;           // sshd's standard error, appended
        quint16 preferred_port = 0; // 0, or taken: any free port
        std::chrono::milliseconds timeout = std::chrono::seconds(10); // for the init to come up
    };

    // The running box, or nullptr with *error set.
    static DevBoxHost *start(const Plan &plan, QString *error, QObject *parent = nullptr);
    ~DevBoxHost() override; // end()

    quint16 port() const { return m_port; }
    qint64 init_pid() const { return m_init_pid; }
    bool is_running() const { return m_init_pid > 0; }

    // Ends the box: every process of it is gone and the port closed when this returns.
    void end();

Q_SIGNALS:
    // The init ended without end() (killed from outside); the port is closed.
    void ended_by_itself();

private:
    DevBoxHost(QObject *parent) : QObject(parent) {}
    void on_control_readable();
    void reap(bool force);

    QSocketNotifier *m_control_notifier = nullptr;
    int m_control_fd = -1;
    qint64 m_init_pid = 0;
    quint16 m_port = 0;
};
