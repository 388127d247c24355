/*
 * Keeps one ssh session that prints the box's TCP tables in a loop, and cuts its output into
 * snapshots. Output arrives in arbitrary pieces; table lines gather until the end mark, then go
 * out parsed, with the uid the session printed first. When the session ends, a single-shot timer
 * starts another as long as a destination is set, which is the sole sign that watching is wanted.
 */
#include "QRLBoxPortWatcher.h"

#include "QRLBoxSSH.h"
#include "QRLLog.h"

namespace {

const QString SNAPSHOT_END = QStringLiteral("@@");

} // namespace

QRLBoxPortWatcher::QRLBoxPortWatcher(std::chrono::milliseconds interval,
                                     std::chrono::milliseconds retry_delay, QObject *parent)
    : QRLTask(parent), m_interval(interval)
{
    m_restart.setSingleShot(true);
    m_restart.setInterval(retry_delay);
    connect(&m_restart, &QTimer::timeout, this, [this] {
        if (watching() && !child_process())
            start();
    });
}

QRLBoxPortWatcher::~QRLBoxPortWatcher()
{
    unwatch();
}

QString QRLBoxPortWatcher::remote_command(std::chrono::milliseconds interval)
{
    // Plain POSIX sh and cat: nothing to install in the box. "sleep" takes fractions on the
    // systems boxes run (GNU coreutils, busybox).
    const QString seconds = QString::number(double(interval.count()) / 1000.0, 'f', 3);
    // The loop's condition is the echo, the last command before "do", so a failing cat (no tcp6
    // table, say) does not end it. An interval of 1500 ms gives "sleep 1.500".
    return QStringLiteral("echo uid $(id -u); while cat /proc/net/tcp /proc/net/tcp6 2>/dev/null; "
                          "echo %1; do sleep %2; done")
        .arg(SNAPSHOT_END, seconds);
}

void QRLBoxPortWatcher::watch(const QStringList &ssh_options, const QStringList &destination)
{
    if (child_process() && ssh_options == m_ssh_options && destination == m_destination)
        return;
    unwatch();
    m_ssh_options = ssh_options;
    m_destination = destination;
    start();
}

void QRLBoxPortWatcher::unwatch()
{
    // Cleared before the kill, so that child_process_did_terminate finds watching() false and does
    // not arm the restart.
    m_destination.clear();
    m_restart.stop();
    if (child_process())
        kill();
}

std::unique_ptr<QRLChildProcess> QRLBoxPortWatcher::initialize_child_process()
{
    // A session may have ended in mid-line or mid-snapshot; its remains must not run into the new
    // one's output.
    m_partial.clear();
    m_tables.clear();
    m_uid = -1;
    qrl_log("port watcher: starting");
    QStringList arguments = m_ssh_options;
    arguments << QStringLiteral("-o") << QStringLiteral("ControlMaster=no") << QStringLiteral("-o")
              << QStringLiteral("BatchMode=yes") << QStringLiteral("-T") << m_destination
              << remote_command(m_interval);
    Q_EMIT session_started();
    return std::make_unique<QRLChildProcess>(QRLBoxSSH::executable(QStringLiteral("quarlo-ssh")),
                                             arguments);
}

void QRLBoxPortWatcher::child_process_did_write_to_stdout(const QString &text)
{
    QString data = m_partial + text;
    const qsizetype end = data.lastIndexOf(QLatin1Char('\n'));
    // The unfinished last line waits for the next piece: "ab\ncd" handles "ab" and keeps "cd", and
    // a following "e\n" completes "cde".
    m_partial = end < 0 ? data : data.mid(end + 1);
    if (m_partial.size() > 64 * 1024) // a line that never ends is not one of ours
        m_partial.clear();
    if (end < 0)
        return;
    data.truncate(end);
    for (const QString &line : data.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (m_uid < 0 && trimmed.startsWith(QLatin1String("uid "))) {
            m_uid = trimmed.mid(4).toLongLong();
        } else if (trimmed == SNAPSHOT_END) {
            // Without a uid line the snapshot is dropped, as its receiver is promised the login's
            // uid.
            if (m_uid >= 0)
                Q_EMIT snapshot(QRLListeningSockets::parse(m_tables), m_uid);
            m_tables.clear();
        } else if (m_tables.size() < 4 * 1024 * 1024) { // a box with absurdly many sockets
            m_tables += line + QLatin1Char('\n');
        }
    }
}

void QRLBoxPortWatcher::child_process_did_terminate(int status)
{
    qrl_log(QStringLiteral("port watcher: ended (%1)").arg(status));
    QRLTask::child_process_did_terminate(status);
    if (watching())
        m_restart.start();
}
