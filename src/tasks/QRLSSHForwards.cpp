/*
 * Keeps a changing set of port forwards in step with one ssh control master. update() compares the
 * wanted tunnels with m_forwards and queues the differences as ssh commands, which run_next() runs
 * one at a time for the current master. add() starts an attempt and bind_next() goes through the
 * addresses, ending in mark_listening(), or in fail(), which gives back what was bound and starts
 * the shared retry timer. Answers arrive later, so each is checked twice: m_generation tells
 * whether the master is still the same, and the attempt number whether the forward is.
 */
#include "QRLSSHForwards.h"

#include "QRLBoxSSH.h"
#include "QRLChildProcess.h"
#include "QRLLog.h"
#include "QRLPortOwner.h"
#include "QRLSSHTunnel.h"

#include <QCoreApplication>
#include <QTcpServer>

#include <memory>

namespace {

// One "ssh -O" command: its end (the exit status) is handed to `done`.
class MuxCommand : public QObject, public QRLChildProcessDelegate
{
public:
    MuxCommand(const QStringList &arguments, std::function<void(int)> done, QObject *parent)
        : QObject(parent), m_child(std::make_unique<QRLChildProcess>(
                               QRLBoxSSH::executable(QStringLiteral("quarlo-ssh")), arguments)),
          m_done(std::move(done))
    {
        m_child->set_delegate(this);
        m_child->launch();
    }
    ~MuxCommand() override { m_child->kill(); }

    void child_process_did_write_to_stderr(const QString &text) override
    {
        qrl_log(QStringLiteral("ssh forwards: ") + text.trimmed());
    }
    void child_process_did_terminate(int status) override
    {
        // Moved out first, so a second call would find nothing to report. deleteLater() only
        // deletes once control is back in the event loop, so the object outlives `done`, which may
        // start the next command.
        const std::function<void(int)> done = std::move(m_done);
        deleteLater();
        if (done)
            done(status);
    }

private:
    std::unique_ptr<QRLChildProcess> m_child;
    std::function<void(int)> m_done;
};

// Whether this computer has an IPv6 loopback address to listen on (looked at once).
bool has_ipv6_loopback()
{
    static const bool has = [] {
        QTcpServer probe;
        // Port 0 lets the system choose a free port, so a failure speaks of the address and not of
        // a port that happens to be taken.
        return probe.listen(QHostAddress::LocalHostIPv6, 0);
    }();
    return has;
}

// Whether the local port is taken on the address (something else listens there).
bool taken_here(const QString &address, int port)
{
    QTcpServer probe;
    const QHostAddress host =
        address == QLatin1String("*") ? QHostAddress(QHostAddress::Any) : QHostAddress(address);
    // Other errors do not count as taken: a low port that needs privileges, for example, fails
    // with an access error and gets the general message in fail(). The probe gives the port up
    // again when it goes out of scope.
    return !probe.listen(host, quint16(port)) &&
           probe.serverError() == QAbstractSocket::AddressInUseError;
}

} // namespace

QRLSSHForwards::QRLSSHForwards(std::chrono::milliseconds retry_delay, QObject *parent)
    : QObject(parent)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(retry_delay);
    connect(&m_retry, &QTimer::timeout, this, &QRLSSHForwards::retry);
}

QRLSSHForwards::~QRLSSHForwards()
{
    ++m_generation; // commands still running report nothing
}

QStringList QRLSSHForwards::listen_addresses(bool shared)
{
    if (shared)
        return {QStringLiteral("*")};
    QStringList addresses{QStringLiteral("127.0.0.1")};
    if (has_ipv6_loopback())
        addresses << QStringLiteral("::1");
    return addresses;
}

QString QRLSSHForwards::forward_spec(const QString &address, int local_port, const QString &host,
                                     int remote_port)
{
    // ssh separates the parts by colons, so an IPv6 address needs brackets to stay one part.
    const QString bind = address.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + address + QLatin1Char(']')
                             : address;
    return QStringLiteral("%1:%2:%3:%4").arg(bind).arg(local_port).arg(host).arg(remote_port);
}

QString QRLSSHForwards::key_of(const QRLSSHTunnel *tunnel)
{
    const int local = tunnel->port_number();
    const int remote = tunnel->destination_port_number();
    const QString host = QRLBoxSSH::sanitize(tunnel->destination_host());
    // An empty key marks a tunnel that is not completely filled in; update() passes over it.
    if (!local || !remote || host.isEmpty())
        return {};
    return QStringLiteral("%1:%2:%3").arg(local).arg(host).arg(remote);
}

void QRLSSHForwards::attach(const Master &master, const QStringList &addresses)
{
    detach();
    m_master = master;
    m_addresses = addresses;
    // Copied to a list of its own because update() clears m_wanted before it reads its argument.
    // Tunnels deleted in the meantime drop out here. After detach() m_forwards is empty, so every
    // usable tunnel is set up anew.
    QList<QRLSSHTunnel *> wanted;
    for (const QPointer<QRLSSHTunnel> &tunnel : std::as_const(m_wanted))
        if (tunnel)
            wanted << tunnel;
    update(wanted);
}

void QRLSSHForwards::detach()
{
    // Commands already started are not stopped; the new number makes their answers void. That is
    // why m_running can be cleared below, letting the next master's commands start without waiting
    // for them.
    ++m_generation;
    m_master = {};
    m_queue.clear();
    m_running = false;
    m_retry.stop();
    for (Forward &forward : m_forwards) {
        if (forward.tunnel && forward.tunnel->state() == QRLSSHTunnel::State::Listening)
            forward.tunnel->set_state(QRLSSHTunnel::State::Inactive);
    }
    m_forwards.clear();
}

void QRLSSHForwards::update(const QList<QRLSSHTunnel *> &tunnels)
{
    m_wanted.clear();
    QHash<QString, QRLSSHTunnel *> wanted;
    for (QRLSSHTunnel *tunnel : tunnels) {
        m_wanted << tunnel;
        const QString key = key_of(tunnel);
        // When two tunnels have the same key, the first in the list gets the forward.
        if (!key.isEmpty() && !wanted.contains(key))
            wanted.insert(key, tunnel);
    }
    if (!attached())
        return;
    // Gone (removed, or edited to another port): give their addresses back.
    for (auto it = m_forwards.begin(); it != m_forwards.end();) {
        if (wanted.value(it.key()) == it->tunnel.data()) {
            ++it;
            continue;
        }
        cancel(*it, it->bound);
        // A tunnel edited from port 3000 to 3001 is still wanted, under its new key. Its state is
        // left alone here, and the forward added below sets it.
        if (it->tunnel && !wanted.values().contains(it->tunnel.data()))
            it->tunnel->set_state(QRLSSHTunnel::State::Inactive);
        it = m_forwards.erase(it);
    }
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        if (m_forwards.contains(it.key()))
            continue;
        Forward forward;
        forward.tunnel = it.value();
        const QStringList parts = it.key().split(QLatin1Char(':'));
        forward.local_port = parts.at(0).toInt();
        forward.host = parts.at(1);
        forward.remote_port = parts.at(2).toInt();
        m_forwards.insert(it.key(), forward);
        add(it.key());
    }
}

void QRLSSHForwards::add(const QString &key)
{
    Forward &forward = m_forwards[key];
    forward.adding = true;
    // The counter is shared by all forwards and not reset, so a key that is removed and added
    // again gets a new number, and late answers to its earlier attempt do not match.
    forward.attempt = ++m_attempts;
    bind_next(key, forward.attempt, m_addresses);
}

void QRLSSHForwards::bind_next(const QString &key, int attempt, QStringList remaining)
{
    const auto found = m_forwards.find(key);
    if (found == m_forwards.end() || found->attempt != attempt)
        return;
    if (remaining.isEmpty()) {
        found->adding = false;
        found->failed = false;
        mark_listening(*found);
        return;
    }
    const QString address = remaining.takeFirst();
    const QString forward =
        forward_spec(address, found->local_port, found->host, found->remote_port);
    run({QStringLiteral("-O"), QStringLiteral("forward"), QStringLiteral("-L"), forward},
        [this, key, attempt, address, remaining](bool ok) {
            const auto it = m_forwards.find(key);
            if (it == m_forwards.end() || it->attempt != attempt) {
                // Removed meanwhile: what was bound goes back.
                if (ok) {
                    // update() could only cancel the addresses in `bound`, and this one was still
                    // on its way. The entry may be erased by now, so the parts that cancel() needs
                    // are taken from the key.
                    Forward gone;
                    const QStringList parts = key.split(QLatin1Char(':'));
                    gone.local_port = parts.at(0).toInt();
                    gone.host = parts.at(1);
                    gone.remote_port = parts.at(2).toInt();
                    cancel(gone, {address});
                }
                return;
            }
            if (!ok) {
                fail(key, address);
                return;
            }
            // Noted only after success, so that cancel() gives back just what this forward really
            // holds.
            it->bound << address;
            bind_next(key, attempt, remaining);
        });
}

void QRLSSHForwards::fail(const QString &key, const QString &address)
{
    Forward &forward = m_forwards[key];
    cancel(forward, forward.bound);
    forward.bound.clear();
    forward.adding = false;
    forward.failed = true;
    const QString message =
        taken_here(address, forward.local_port)
            ? QRLPortOwner::in_use_message(forward.local_port, m_master.pid)
            : tr("Port %1 could not be opened on this computer.").arg(forward.local_port);
    qrl_log(QStringLiteral("ssh forwards: %1 failed on %2").arg(key, address));
    // The state stays Error during a retry, so a port that stays taken by the same program is
    // reported once and not after each attempt. A different message is reported again.
    if (forward.tunnel && (forward.tunnel->state() != QRLSSHTunnel::State::Error ||
                           forward.tunnel->last_error_message() != message)) {
        forward.tunnel->set_state(QRLSSHTunnel::State::Error, message);
        if (on_failed)
            on_failed(forward.tunnel, message);
    }
    // One timer serves all failed forwards. It is not restarted while it runs, or frequent
    // failures could keep putting the retry off.
    if (!m_retry.isActive())
        m_retry.start();
}

void QRLSSHForwards::cancel(const Forward &forward, const QStringList &addresses)
{
    for (const QString &address : addresses)
        run({QStringLiteral("-O"), QStringLiteral("cancel"), QStringLiteral("-L"),
             forward_spec(address, forward.local_port, forward.host, forward.remote_port)},
            [](bool) {});
}

void QRLSSHForwards::retry()
{
    for (auto it = m_forwards.begin(); it != m_forwards.end(); ++it)
        if (it->failed && !it->adding)
            add(it.key());
}

void QRLSSHForwards::mark_listening(Forward &forward)
{
    if (forward.tunnel && forward.tunnel->state() != QRLSSHTunnel::State::Listening)
        forward.tunnel->set_state(QRLSSHTunnel::State::Listening);
}

void QRLSSHForwards::run(QStringList arguments, std::function<void(bool ok)> done)
{
    // Prepended in reverse, which gives: -S, socket path, the command's own arguments,
    // destination. The master is read now, when the command is queued.
    arguments.prepend(m_master.socket_path);
    arguments.prepend(QStringLiteral("-S"));
    arguments << m_master.destination;
    m_queue.push_back({arguments, std::move(done)});
    run_next();
}

void QRLSSHForwards::run_next()
{
    if (m_running || m_queue.empty())
        return;
    Command command = std::move(m_queue.front());
    m_queue.pop_front();
    m_running = true;
    const int generation = m_generation;
    new MuxCommand(
        command.arguments,
        [this, generation, done = std::move(command.done)](int status) {
            if (generation != m_generation)
                return;
            // Cleared before done(), so that a command queued by it can start at once; the
            // run_next() below then finds one running and returns. If done() queues nothing, that
            // call starts the next waiting command.
            m_running = false;
            done(status == 0);
            run_next();
        },
        this);
}
