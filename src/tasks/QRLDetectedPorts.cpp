/*
 * Turns snapshots of the box's listening sockets into local forwards. The watcher's signals go to
 * m_detection, which answers with a list of opened and closed ports, and apply() makes or drops
 * tunnels from it. Switching off, losing the client, excluding and dismissing a port take that
 * same path, so m_tunnels changes in apply() alone. The ssh options and destination are kept apart
 * from the enabled state, so either can come first.
 */
#include "QRLDetectedPorts.h"

#include "QRLBoxPortWatcher.h"
#include "QRLLog.h"

#include <QTcpServer>

QRLDetectedPorts::QRLDetectedPorts(const Options &options, QObject *parent)
    : QObject(parent), m_detection(options.grace),
      m_watcher(new QRLBoxPortWatcher(options.interval, options.retry_delay, this))
{
    connect(m_watcher, &QRLBoxPortWatcher::session_started, this,
            [this] { m_detection.session_started(); });
    connect(m_watcher, &QRLBoxPortWatcher::snapshot, this, &QRLDetectedPorts::take_snapshot);
}

QRLDetectedPorts::~QRLDetectedPorts() = default;

void QRLDetectedPorts::set_enabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    if (!enabled) {
        m_watcher->unwatch();
        apply(m_detection.close_all());
    } else if (!m_destination.isEmpty()) {
        m_watcher->watch(m_ssh_options, m_destination);
    }
}

void QRLDetectedPorts::set_excluded(const QSet<int> &ports)
{
    m_detection.set_excluded(ports);
    // An open port that is now excluded closes at once.
    apply(m_detection.expire(QRLPortDetection::Clock::now()));
}

void QRLDetectedPorts::watch(const QStringList &ssh_options, const QStringList &destination)
{
    // Kept while automatic forwarding is off too: set_enabled(true) starts the watcher from them.
    m_ssh_options = ssh_options;
    m_destination = destination;
    if (m_enabled)
        m_watcher->watch(ssh_options, destination);
}

void QRLDetectedPorts::unwatch()
{
    // An empty destination keeps set_enabled(true) from watching through a client that is gone.
    m_ssh_options.clear();
    m_destination.clear();
    m_watcher->unwatch();
    // The forwards went with the client; the ports are known, so the next session forwards
    // them again as soon as it sees them.
    apply(m_detection.close_all());
}

void QRLDetectedPorts::dismiss(int remote_port)
{
    apply(m_detection.dismiss(remote_port));
}

QList<QRLSSHTunnel *> QRLDetectedPorts::tunnels() const
{
    return {m_tunnels.begin(), m_tunnels.end()};
}

int QRLDetectedPorts::local_port_for(int remote_port)
{
    const auto free_here = [](quint16 port) {
        QTcpServer v4, v6;
        if (!v4.listen(QHostAddress::LocalHost, port))
            return quint16(0);
        port = v4.serverPort();
        // Where there is no IPv6 loopback the IPv4 one is all a forward needs.
        if (!v6.listen(QHostAddress::LocalHostIPv6, port) &&
            v6.serverError() == QAbstractSocket::AddressInUseError)
            return quint16(0);
        return port;
    };
    if (free_here(quint16(remote_port)))
        return remote_port;
    for (int attempt = 0; attempt < 20; ++attempt)
        if (const quint16 port = free_here(0))
            return port;
    return 0;
}

void QRLDetectedPorts::take_snapshot(const QList<QRLListeningSockets::Socket> &sockets, qint64 uid)
{
    // A snapshot that arrives after switching off would open again what close_all() closed.
    if (m_enabled)
        apply(m_detection.feed(sockets, uid, QRLPortDetection::Clock::now()));
}

void QRLDetectedPorts::apply(const QList<QRLPortDetection::Change> &changes)
{
    if (changes.isEmpty())
        return;
    for (const QRLPortDetection::Change &change : changes) {
        if (change.kind == QRLPortDetection::Change::Closed) {
            for (qsizetype i = 0; i < m_tunnels.size(); ++i) {
                if (m_tunnels.at(i)->remote_port() != change.port)
                    continue;
                qrl_log(QStringLiteral("port watcher: port %1 closed").arg(change.port));
                // The tunnel leaves the list at once but lives until the event loop runs, so a
                // slot on changed() can still hold its pointer.
                m_tunnels.takeAt(i)->deleteLater();
                break;
            }
            continue;
        }
        if (m_tunnels.size() >= MAX_FORWARDS) {
            qrl_log(QStringLiteral("port watcher: port %1 left alone (too many ports)")
                        .arg(change.port));
            continue;
        }
        const int local = local_port_for(change.port);
        if (!local)
            continue;
        qrl_log(QStringLiteral("port watcher: port %1 opened, forwarded from %2")
                    .arg(change.port)
                    .arg(local));
        m_tunnels.append(new QRLDetectedTunnel(local, change.port, this));
        if (!m_announced.contains(change.port)) {
            m_announced.insert(change.port);
            Q_EMIT opened(change.port, local);
        }
    }
    Q_EMIT changed();
}
