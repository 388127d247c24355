#include "QRLPortDetection.h"

#include <algorithm>

namespace {

QList<int> sorted(const QSet<int> &ports)
{
    QList<int> list(ports.begin(), ports.end());
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

void QRLPortDetection::session_started()
{
    m_baseline_due = true;
}

void QRLPortDetection::set_excluded(const QSet<int> &ports)
{
    m_excluded = ports;
}

QList<QRLPortDetection::Change>
QRLPortDetection::feed(const QList<QRLListeningSockets::Socket> &sockets, qint64 login_uid,
                       Clock::time_point now)
{
    QSet<int> listening;
    for (const QRLListeningSockets::Socket &socket : sockets) {
        if (socket.uid == login_uid && socket.port != SSH_PORT &&
            QRLListeningSockets::reachable_through_loopback(socket.address))
            listening.insert(socket.port);
    }
    if (m_baseline_due) {
        m_baseline_due = false;
        m_baseline.clear();
        for (int port : std::as_const(listening))
            if (!m_known.contains(port))
                m_baseline.insert(port);
    }
    // A port of the baseline that closed is free for a program of the user's; one the user
    // stopped forwarding likewise once its program is gone.
    m_baseline.intersect(listening);
    m_dismissed.intersect(listening);

    QList<Change> changes = expire(listening, now);
    for (int port : sorted(listening)) {
        m_missing_since.remove(port);
        if (m_open.contains(port) || m_baseline.contains(port) || m_excluded.contains(port) ||
            m_dismissed.contains(port))
            continue;
        m_open.insert(port);
        m_known.insert(port);
        changes.append({Change::Opened, port});
    }
    std::sort(changes.begin(), changes.end(),
              [](const Change &a, const Change &b) { return a.port < b.port; });
    return changes;
}

QList<QRLPortDetection::Change> QRLPortDetection::expire(Clock::time_point now)
{
    QSet<int> still_listening = m_open;
    for (auto it = m_missing_since.cbegin(); it != m_missing_since.cend(); ++it)
        still_listening.remove(it.key());
    return expire(still_listening, now);
}

QList<QRLPortDetection::Change> QRLPortDetection::expire(const QSet<int> &listening,
                                                         Clock::time_point now)
{
    QList<Change> changes;
    for (int port : sorted(m_open)) {
        const bool excluded = m_excluded.contains(port);
        if (listening.contains(port) && !excluded)
            continue;
        const Clock::time_point since = m_missing_since.value(port, now);
        m_missing_since.insert(port, since);
        if (excluded || now - since >= m_grace) {
            m_open.remove(port);
            m_missing_since.remove(port);
            changes.append({Change::Closed, port});
        }
    }
    return changes;
}

QList<QRLPortDetection::Change> QRLPortDetection::dismiss(int port)
{
    if (!m_open.remove(port))
        return {};
    m_missing_since.remove(port);
    m_dismissed.insert(port);
    return {{Change::Closed, port}};
}

QList<QRLPortDetection::Change> QRLPortDetection::close_all()
{
    QList<Change> changes;
    for (int port : sorted(m_open))
        changes.append({Change::Closed, port});
    m_open.clear();
    m_missing_since.clear();
    return changes;
}

QList<int> QRLPortDetection::open_ports() const
{
    return sorted(m_open);
}
