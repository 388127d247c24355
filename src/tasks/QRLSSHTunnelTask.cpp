#include "QRLSSHTunnelTask.h"

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxConnection.h"
#include "QRLBoxSSH.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLEnumName.h"
#include "QRLKeyValueStore.h"
#include "QRLLog.h"
#include "QRLMixPanel.h"
#include "QRLPortOwner.h"
#include "QRLPreferences.h"
#include "QRLSSHTunnel.h"
#include "QRLWakeMonitor.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace {

bool contains(const QString &chunk, const char *pattern)
{
    return chunk.contains(QLatin1String(pattern));
}

// ssh could not reach the box at all; the group is the reason.
const QRegularExpression &connect_failure()
{
    static const QRegularExpression pattern(
        QStringLiteral("connect to host .*: (Connection refused|Connection timed out)"));
    return pattern;
}

} // namespace

QRLSSHTunnelTask::QRLSSHTunnelTask(QRLBoxSSHTunnels *ssh_tunnels, const Options &options,
                                   QObject *parent)
    : QRLTask(parent), m_ssh_tunnels(ssh_tunnels),
      m_socket_path(QRLBoxConnection::default_socket_path()), m_forwards(options.restart_delay)
{
    m_forwards.on_failed = [this](QRLSSHTunnel *, const QString &message) {
        report(QRLUserEvent::Kind::TunnelFailed, message);
    };
    m_restart_timer.setSingleShot(true);
    m_restart_timer.setInterval(options.restart_delay);
    connect(&m_restart_timer, &QTimer::timeout, this, &QRLSSHTunnelTask::restart_now);
    if (QRLWakeMonitor *monitor = QRLWakeMonitor::instance())
        connect(monitor, &QRLWakeMonitor::resumed, this, &QRLSSHTunnelTask::woke);
}

QRLSSHTunnelTask::~QRLSSHTunnelTask()
{
    m_should_restart = false;
    // Ends the client while the members that kill() uses still exist. A virtual call in a
    // destructor would not reach a subclass anyway; the qualified name makes that plain.
    QRLSSHTunnelTask::kill();
}

void QRLSSHTunnelTask::set_ssh_tunnels(QRLBoxSSHTunnels *ssh_tunnels)
{
    m_ssh_tunnels = ssh_tunnels;
    Q_EMIT ssh_tunnels_changed();
}

QRLBoxSSHTunnels *QRLSSHTunnelTask::ssh_tunnels() const
{
    return m_ssh_tunnels.data();
}

// Null when there is no tunnel configuration, so callers check the result before using it.
QRLBox *QRLSSHTunnelTask::box() const
{
    return m_ssh_tunnels ? m_ssh_tunnels->box() : nullptr;
}

QList<QRLSSHTunnel *> QRLSSHTunnelTask::tunnels() const
{
    return m_ssh_tunnels ? m_ssh_tunnels->all_tunnels() : QList<QRLSSHTunnel *>();
}

QString QRLSSHTunnelTask::state_name(State state)
{
    return qrl_enum_name(state);
}

void QRLSSHTunnelTask::set_state(State state)
{
    // Announced even when the value stays the same, so observers may see the same state twice in a
    // row.
    m_state = state;
    Q_EMIT state_changed();
}

void QRLSSHTunnelTask::set_host_key_changed(bool changed)
{
    m_host_key_changed = changed;
    Q_EMIT host_key_changed_changed();
}

void QRLSSHTunnelTask::forget_host_key()
{
    const QRLBox *box = this->box();
    if (!box)
        return;
    // The flag must be cleared as well as the key: while it is set, child_process_did_terminate()
    // schedules no restart.
    QRLBoxSSH::forget_host_key(box->host(), box->port());
    set_host_key_changed(false);
    restart();
}

void QRLSSHTunnelTask::carry_over(const QString &last_error_message, bool host_key_changed)
{
    set_last_error_message(last_error_message);
    set_host_key_changed(host_key_changed);
}

void QRLSSHTunnelTask::set_error(const QString &message)
{
    // Both before either is announced: observers see the error with its message.
    m_state = State::Error;
    m_last_error_message = message;
    Q_EMIT state_changed();
    Q_EMIT last_error_message_changed();
}

void QRLSSHTunnelTask::set_last_error_message(const QString &message)
{
    m_last_error_message = message;
    Q_EMIT last_error_message_changed();
}

QStringList QRLSSHTunnelTask::arguments() const
{
    const QRLBox *box = this->box();
    QStringList args{QStringLiteral("-v"), QStringLiteral("-N")};
    // Forwarded ports are reachable from other machines only when the user asks for it.
    if (QRLPreferences::is_on(QRLPreferences::ShareForwardedPorts))
        args << QStringLiteral("-g");
    // A dead link is noticed within 2 to 3 minutes, a box that never answers within 30 s.
    args << QRLBoxSSH::liveness_options()                                              //
         << QStringLiteral("-o") << QStringLiteral("StrictHostKeyChecking=accept-new") //
         << QStringLiteral("-o") << QStringLiteral("PreferredAuthentications=publickey");
    // A master whose socket the forwards are added through; it ends with its connection.
    if (!m_socket_path.isEmpty())
        args << QStringLiteral("-M") << QStringLiteral("-S") << m_socket_path
             << QStringLiteral("-o") << QStringLiteral("ControlPersist=no");
    args << QRLBoxSSH::identity_options();
    args << QStringLiteral("-p") << (box ? box->port().toString() : QString())
         << QRLBoxSSH::login(box ? QVariant(box->host()) : QVariant());
    if (!m_socket_path.isEmpty())
        return args;
    // A tunnel with a value missing (or not a port) adds nothing: ssh would refuse to start.
    for (const QRLSSHTunnel *tunnel : tunnels()) {
        const int port = tunnel->port_number();
        const int destination_port = tunnel->destination_port_number();
        const QString host = QRLBoxSSH::sanitize(tunnel->destination_host());
        if (port == 0 || destination_port == 0 || host.isEmpty())
            continue;
        args << QStringLiteral("-L")
             << QStringLiteral("%1:%2:%3")
                    .arg(QString::number(port), host, QString::number(destination_port));
    }
    return args;
}

void QRLSSHTunnelTask::update_forwards()
{
    m_forwards.update(tunnels());
}

void QRLSSHTunnelTask::attach_forwards()
{
    const QRLBox *box = this->box();
    if (m_socket_path.isEmpty() || !box || !child_process())
        return;
    const QStringList destination{QStringLiteral("-p"), box->port().toString(),
                                  QRLBoxSSH::login(box->host())};
    m_forwards.update(tunnels());
    m_forwards.attach({m_socket_path, destination, child_process()->pid()},
                      QRLSSHForwards::listen_addresses(
                          QRLPreferences::is_on(QRLPreferences::ShareForwardedPorts)));
    // The box's ports are watched over the same connection.
    if (m_ssh_tunnels)
        m_ssh_tunnels->detected_ports()->watch({QStringLiteral("-S"), m_socket_path}, destination);
}

std::unique_ptr<QRLChildProcess> QRLSSHTunnelTask::initialize_child_process()
{
    qrl_log("ssh tunneling: running child process");
    // The arguments are fixed when the process is created: a later change to the tunnels, the box
    // or the preferences does not reach a client that is already running.
    return std::make_unique<QRLChildProcess>(QRLBoxSSH::executable(EXECUTABLE_NAME), arguments());
}

void QRLSSHTunnelTask::start()
{
    if (m_state != State::Disconnected && m_state != State::Error)
        return;
    m_restart_timer.stop();
    set_state(State::Connecting);
    set_last_error_message(QString());
    reset_forwards();
    if (!m_socket_path.isEmpty())
        QRLBoxConnection::prepare_socket(m_socket_path);
    QRLTask::start();
    if (!child_process())
        set_state(State::Disconnected);
}

void QRLSSHTunnelTask::stop()
{
    // Cleared before the client is told to end: its termination still starts the timer, and
    // restart_now() then finds the flag off and does nothing.
    m_should_restart = false;
    m_restart_timer.stop();
    QRLTask::stop();
}

void QRLSSHTunnelTask::kill()
{
    m_should_restart = false;
    m_restart_timer.stop();
    report(QRLUserEvent::Kind::TunnelStopped);
    QRLTask::kill();
    // Looks at the state before it is reset below, so a task that is already disconnected counts
    // no ended tunnel.
    if (m_state != State::Disconnected)
        track(QRLAnalyticsEvent::SshTunnelDestroyed);
    set_state(State::Disconnected);
    // Unlike the end of a client, a kill clears the errors of the forwards too.
    reset_forwards();
}

void QRLSSHTunnelTask::restart()
{
    // Needed for start(), which returns at once while the state is Connecting or Connected.
    set_state(State::Disconnected);
    QRLTask::restart();
    // Asked to run: a client that ends later is started again (the kill of the old client above
    // does not turn that off for good).
    m_should_restart = true;
    track(QRLAnalyticsEvent::SshTunnelEstablished);
}

// ssh writes its log to stderr; both streams go to the same parser, so it does not matter which
// one a line comes from.
void QRLSSHTunnelTask::child_process_did_write_to_stdout(const QString &text)
{
    process_output(text);
}

void QRLSSHTunnelTask::child_process_did_write_to_stderr(const QString &text)
{
    process_output(text);
}

void QRLSSHTunnelTask::child_process_did_terminate(int status)
{
    QRLTask::child_process_did_terminate(status);
    // An error that is already set says more than this general one, so it is kept.
    if (status == QRLChildProcess::LAUNCH_FAILED_STATUS && m_state != State::Error) {
        // The client never ran (no ssh here, or its launcher cannot run it).
        set_error(tr("Could not start ssh."));
        report(QRLUserEvent::Kind::TunnelFailed, m_last_error_message);
    }
    // An error outlives its client, so that the user can still read why the tunnel ended.
    if (m_state != State::Error)
        set_state(State::Disconnected);
    // Like the task's error, a forward's error stays visible until the next start.
    reset_forwards(true);
    if (m_host_key_changed)
        qrl_log("ssh tunneling: the host key changed; no restart until it is forgotten");
    else
        schedule_restart();
}

void QRLSSHTunnelTask::process_output(const QString &chunk)
{
    qrl_log(chunk);
    if (m_state == State::Connecting) {
        if (contains(chunk, "Entering interactive session")) {
            set_state(State::Connected);
            set_last_error_message(QString());
            QRLUserEvent event{QRLUserEvent::Kind::TunnelEstablished, box_name()};
            // What "Open" opens: the first forward, as a web address (dev servers mostly are).
            for (const QRLSSHTunnel *tunnel : tunnels())
                if (const int port = tunnel->port_number(); port > 0 && event.url.isEmpty())
                    event.url = QStringLiteral("http://localhost:%1/").arg(port);
            if (QRLAppInterface *app = qrl_app())
                app->report(event);
            attach_forwards();
        } else if (contains(chunk, "cannot listen to port")) {
            static const QRegularExpression port(QStringLiteral("cannot listen to port: (\\d+)"));
            set_error(tr("Port %1 is already in use.").arg(port.match(chunk).captured(1)));
        } else if (contains(chunk, "Could not resolve hostname")) {
            set_error(tr("Could not resolve hostname."));
        } else if (contains(chunk, "REMOTE HOST IDENTIFICATION HAS CHANGED") ||
                   contains(chunk, "Host key verification failed")) {
            // Trying again cannot help: the user decides whether to trust the new key.
            set_error(host_key_changed_message());
            set_host_key_changed(true);
        } else if (contains(chunk, "read_passphrase: can't open /dev/tty") ||
                   contains(chunk, "incorrect passphrase supplied")) {
            set_error(passphrase_needed_message());
        } else if (contains(chunk, "Permission denied (publickey")) {
            // ssh without a terminal skips an encrypted key it cannot decrypt and is refused.
            set_error(QRLBoxSSH::key_needs_passphrase() ? passphrase_needed_message()
                                                        : tr("Authentication failed."));
        } else if (const QRegularExpressionMatch refused = connect_failure().match(chunk);
                   refused.hasMatch()) {
            // "ssh: connect to host h port 22: Connection refused": the client ends next.
            set_error(refused.captured(1) + QLatin1Char('.'));
        }
    }
    if (contains(chunk, "Timeout, server")) {
        set_error(tr("Connection timed out."));
    } else if (contains(chunk, "Killed by signal")) {
        set_error(tr("Process killed."));
    } else if (contains(chunk, "Write failed: Broken pipe")) {
        set_error(tr("Connection lost."));
    }
    process_forward_lines(chunk);
    // The app's notifier tells each new message once.
    if (!m_last_error_message.isEmpty())
        report(QRLUserEvent::Kind::TunnelFailed, m_last_error_message);
}

void QRLSSHTunnelTask::process_forward_lines(const QString &chunk)
{
    static const QRegularExpression listening(
        QStringLiteral("Local forwarding listening on \\S+ port (\\d+)"));
    static const QRegularExpression cannot_listen(QStringLiteral("cannot listen to port: (\\d+)"));
    static const QRegularExpression requested(
        QStringLiteral("Connection to port (\\d+) forwarding to \\S+ port \\d+ requested"));
    static const QRegularExpression new_channel(
        QStringLiteral("channel (\\d+): new \\[?direct-tcpip"));
    static const QRegularExpression open_failed(
        QStringLiteral("channel (\\d+): open failed: (.*)$"));

    // Lines may be split across chunks: keep the unfinished one for the next chunk.
    QString text = m_partial_line + chunk;
    const qsizetype end = text.lastIndexOf(QLatin1Char('\n'));
    m_partial_line = end < 0 ? text : text.mid(end + 1);
    if (m_partial_line.size() > 4096) // a line that never ends is not one of ours
        m_partial_line.clear();
    if (end < 0)
        return;
    text.truncate(end);

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (QString line : lines) {
        line = line.trimmed();
        QRegularExpressionMatch match;
        // Forwards added through the master are known up or failed from their commands' outcome,
        // which covers every address; the master's lines speak of one address at a time.
        if (m_socket_path.isEmpty() && (match = listening.match(line)).hasMatch()) {
            set_forward_state(match.captured(1).toInt(), QRLSSHTunnel::State::Listening);
        } else if (m_socket_path.isEmpty() && (match = cannot_listen.match(line)).hasMatch()) {
            set_forward_state(match.captured(1).toInt(), QRLSSHTunnel::State::Error,
                              QRLPortOwner::in_use_message(match.captured(1).toInt()));
        } else if ((match = requested.match(line)).hasMatch()) {
            m_requested_port = match.captured(1).toInt();
            // A new connection through the forward: a failure of an earlier one is history.
            set_forward_state(m_requested_port, QRLSSHTunnel::State::Listening);
        } else if ((match = new_channel.match(line)).hasMatch()) {
            if (m_requested_port)
                m_channel_ports.insert(match.captured(1).toInt(), m_requested_port);
            m_requested_port = 0;
        } else if ((match = open_failed.match(line)).hasMatch()) {
            const int port = m_channel_ports.take(match.captured(1).toInt());
            const QString reason = match.captured(2);
            const QString message =
                reason.contains(QLatin1String("Connection refused"))
                    ? tr("Nothing is listening on port %1 in the box.").arg(port)
                    : tr("Port %1 could not be reached in the box: %2").arg(port).arg(reason);
            if (port)
                set_forward_state(port, QRLSSHTunnel::State::Error, message);
        }
    }
}

void QRLSSHTunnelTask::set_forward_state(int port, QRLSSHTunnel::State state,
                                         const QString &message)
{
    for (QRLSSHTunnel *tunnel : tunnels()) {
        // Matched by the local port, the one ssh's lines name first. The comparison avoids
        // needless signals, as set_state() emits even when nothing changes.
        if (tunnel->port_number() == port &&
            (tunnel->state() != state || tunnel->last_error_message() != message))
            tunnel->set_state(state, message);
    }
}

void QRLSSHTunnelTask::reset_forwards(bool keep_errors)
{
    m_forwards.detach();
    if (m_ssh_tunnels)
        m_ssh_tunnels->detected_ports()->unwatch();
    m_partial_line.clear();
    m_requested_port = 0;
    m_channel_ports.clear();
    for (QRLSSHTunnel *tunnel : tunnels()) {
        if (tunnel->state() == QRLSSHTunnel::State::Inactive ||
            (keep_errors && tunnel->state() == QRLSSHTunnel::State::Error))
            continue;
        tunnel->set_state(QRLSSHTunnel::State::Inactive);
    }
}

void QRLSSHTunnelTask::schedule_restart()
{
    qrl_log("scheduling restart for ssh tunneling");
    // Starting a running timer only begins its delay again, so repeated calls still lead to one
    // restart.
    m_restart_timer.start();
}

void QRLSSHTunnelTask::restart_now()
{
    // woke() calls this ahead of time; without the stop the timer would fire later and restart the
    // client again.
    m_restart_timer.stop();
    qrl_log("restarting ssh tunneling");
    if (m_should_restart)
        restart();
}

// With neither a client nor a scheduled restart nothing happens, so waking the computer does not
// start a tunnel that is off.
void QRLSSHTunnelTask::woke()
{
    // The client's connection most likely died with the sleep or the network change: replace
    // it now rather than after ssh's alive probes fail. A scheduled restart runs now too.
    if (child_process())
        restart();
    else if (m_restart_timer.isActive())
        restart_now();
}

void QRLSSHTunnelTask::report(QRLUserEvent::Kind kind, const QString &reason) const
{
    if (QRLAppInterface *app = qrl_app())
        app->report({kind, box_name(), reason});
}

QString QRLSSHTunnelTask::box_name() const
{
    const QRLBox *box = this->box();
    return box ? box->name() : QString();
}

void QRLSSHTunnelTask::track(QRLAnalyticsEvent event) const
{
    const QRLBox *box = this->box();
    // The box id is read now and the queued call holds only copies: kill() also runs from the
    // destructor, so neither the task nor the box may be touched later.
    const QVariantMap properties{{QStringLiteral("box_id"), box ? box->id() : QVariant()}};
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [event, properties] { QRLMixPanel::track(event, properties); },
            Qt::QueuedConnection);
}

QString QRLSSHTunnelTask::host_key_changed_message()
{
    return tr("The box's host key has changed. If the box was rebuilt, choose Forget Old "
              "Host Key in its menu.");
}

QString QRLSSHTunnelTask::passphrase_needed_message()
{
    return QRLBoxSSH::passphrase_needed_message();
}
