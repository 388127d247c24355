#pragma once

#include "QRLAnalyticsEvent.h"
#include "QRLConstants.h"
#include "QRLDetectedPorts.h"
#include "QRLSSHForwards.h"
#include "QRLSSHTunnel.h"
#include "QRLTask.h"
#include "QRLUserEvent.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>

class QRLBox;
class QRLBoxSSHTunnels;
Q_MOC_INCLUDE("QRLBoxSSHTunnels.h")

// Keeps a box's port forwards open with one long-running ssh client (the quarlo-ssh launcher in
// the resources directory), a control master that carries no forward itself: once it is logged
// in, each forward is added to it on its own (QRLSSHForwards), so a forward that fails or is
// added or removed touches no other. Reads the client's verbose output to know whether the
// session is up, turns its error messages into a short message (reported to the app, which tells
// the user) and the state of the affected forward, and starts the client again a while after it
// ends.
// Which box, which forwards and whether they run at all is decided by the box's tunnel
// configuration, which owns the task and calls restart and kill.
//
// A running client is replaced at once when the machine wakes or the network comes back
// (QRLWakeMonitor), rather than after ssh's own alive probes fail.
//
// Main thread only.
class QRLSSHTunnelTask : public QRLTask
{
    Q_OBJECT
    Q_PROPERTY(QRLBoxSSHTunnels *ssh_tunnels READ ssh_tunnels NOTIFY ssh_tunnels_changed)
    Q_PROPERTY(State state READ state NOTIFY state_changed)
    // A null string when none.
    Q_PROPERTY(QString last_error_message READ last_error_message NOTIFY last_error_message_changed)
    // The box's host key is not the one recorded: the client is not started again until the
    // user forgets the old key (forget_host_key).
    Q_PROPERTY(bool host_key_changed READ host_key_changed NOTIFY host_key_changed_changed)

public:
    enum class State {
        Disconnected,
        Connecting,
        Connected,
        Error,
    };
    Q_ENUM(State)
    // The state's word where a program reads it ("disconnected", "connecting", "connected",
    // "error").
    static QString state_name(State state);

    static inline const QString EXECUTABLE_NAME = QStringLiteral("quarlo-ssh");
    static QString host_key_changed_message();
    static QString passphrase_needed_message();

    struct Options
    {
        // Delay between a client's end and the automatic start of the next one.
        std::chrono::milliseconds restart_delay = QRLConstants::SSH_TUNNEL_RESTART_DELAY;
        // The automatic forwarding of ports that open in the box.
        QRLDetectedPorts::Options ports = {};
    };

    explicit QRLSSHTunnelTask(QRLBoxSSHTunnels *ssh_tunnels, const Options &options,
                              QObject *parent = nullptr);
    explicit QRLSSHTunnelTask(QRLBoxSSHTunnels *ssh_tunnels, QObject *parent = nullptr)
        : QRLSSHTunnelTask(ssh_tunnels, Options{}, parent)
    {}
    ~QRLSSHTunnelTask() override;

    QRLBoxSSHTunnels *ssh_tunnels() const;
    void set_ssh_tunnels(QRLBoxSSHTunnels *ssh_tunnels);
    State state() const { return m_state; }
    QString last_error_message() const { return m_last_error_message; }
    bool should_restart() const { return m_should_restart; }
    bool host_key_changed() const { return m_host_key_changed; }
    // Removes the box's recorded host key (the next connection records the new one) and starts
    // the client again. Only on the user's word: a changed key may also mean an impostor.
    void forget_host_key();
    // A task that follows one whose forwarding was switched off: the last error and whether
    // the host key had changed stay as that one left them.
    void carry_over(const QString &last_error_message, bool host_key_changed);
    // True while a restart is scheduled after the client's end.
    bool restart_scheduled() const { return m_restart_timer.isActive(); }
    // Time until the scheduled restart, -1 ms when none is scheduled.
    std::chrono::milliseconds restart_due_in() const
    {
        return m_restart_timer.remainingTimeAsDuration();
    }

    void start() override;
    void stop() override;
    void kill() override;
    void restart() override;

    void child_process_did_write_to_stdout(const QString &text) override;
    void child_process_did_write_to_stderr(const QString &text) override;
    void child_process_did_terminate(int status) override;

    // The client's arguments for the box of the configuration (a control master on
    // control_socket_path(), the box's port and login), "-g" only while the
    // "share_forwarded_ports" preference is on. Without a usable socket path the forwards go on
    // the command line instead, one "-L" per complete tunnel.
    QStringList arguments() const;
    QString control_socket_path() const { return m_socket_path; }

    // The forwards wanted have changed (a tunnel added, removed or edited): only those that
    // differ are added or removed; the client and the other forwards stay as they are.
    void update_forwards();
    // The forwards' own work (tests wait for it to finish).
    const QRLSSHForwards &forwards() const { return m_forwards; }

Q_SIGNALS:
    void ssh_tunnels_changed();
    void state_changed();
    void last_error_message_changed();
    void host_key_changed_changed();

protected:
    std::unique_ptr<QRLChildProcess> initialize_child_process() override;

private:
    QRLBox *box() const;
    QList<QRLSSHTunnel *> tunnels() const;
    void set_state(State state);
    void set_last_error_message(const QString &message);
    void set_host_key_changed(bool changed);
    // The error state and its message at once.
    void set_error(const QString &message);
    void process_output(const QString &chunk);
    void process_forward_lines(const QString &chunk);
    void set_forward_state(int port, QRLSSHTunnel::State state, const QString &message = QString());
    void reset_forwards(bool keep_errors = false);
    void schedule_restart();
    void restart_now();
    void woke();
    void report(QRLUserEvent::Kind kind, const QString &reason = {}) const;
    QString box_name() const;
    void track(QRLAnalyticsEvent event) const;

    void attach_forwards();

    QPointer<QRLBoxSSHTunnels> m_ssh_tunnels;
    const QString m_socket_path;
    QRLSSHForwards m_forwards;
    State m_state = State::Disconnected;
    QString m_last_error_message;
    bool m_should_restart = true;
    bool m_host_key_changed = false;
    QTimer m_restart_timer;
    // Per-forward parsing of the client's verbose lines: the unfinished last line, the port of
    // the last forwarded connection requested, and the forward port of each open channel.
    QString m_partial_line;
    int m_requested_port = 0;
    QHash<int, int> m_channel_ports;
};
