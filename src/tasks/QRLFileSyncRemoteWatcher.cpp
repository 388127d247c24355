/*
 * Runs a shell script in the box over ssh and turns what it prints into status changes and batched
 * change signals. watch() stores the target and starts the session; output from both streams goes
 * through read_lines(), which moves the status on or notes a change, and report_if_due() decides
 * when a noted batch is signalled. The status steers the rest: events count only while Watching,
 * and a session that ends is started again unless the status is Off or Unavailable. Stored host,
 * port and names outlive a session, so a restart needs no new watch() call.
 */
#include "QRLFileSyncRemoteWatcher.h"

#include "QRLLog.h"
#include "QRLOutputLines.h"

QRLFileSyncRemoteWatcher::QRLFileSyncRemoteWatcher(const QRLBoxSSH::Liveness &liveness,
                                                   std::chrono::milliseconds latency,
                                                   std::chrono::milliseconds settle,
                                                   std::chrono::milliseconds retry_delay)
    : m_liveness(liveness), m_batch(latency, settle)
{
    m_batch_timer.setSingleShot(true);
    // Qt's default coarse timers may be off by some 5 percent, which would blur the batch's due
    // time.
    m_batch_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_batch_timer, &QTimer::timeout, this, &QRLFileSyncRemoteWatcher::report_if_due);
    m_restart.setSingleShot(true);
    m_restart.setInterval(retry_delay);
    connect(&m_restart, &QTimer::timeout, this, [this] {
        // The status may have moved on during the delay, or a session may already run; starting
        // then would revive an unwanted watch or double it.
        if (m_status != Status::Starting || child_process())
            return;
        start();
    });
}

QRLFileSyncRemoteWatcher::~QRLFileSyncRemoteWatcher()
{
    // Can still emit status_changed() when the status was Starting or Watching.
    unwatch();
}

namespace {

// Text in single quotes for the box's shell.
QString shell_quoted(const QString &text)
{
    // A single quote cannot stand inside single quotes, so each one closes the text, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A glob of one name ("*.pyc", ".#*") as an extended regular expression within a path
// component.
QString name_regex(const QString &glob)
{
    // Wildcards stop at a slash so that a name never matches across folders: "*.pyc" becomes
    // "[^/]*\.pyc".
    QString regex;
    bool in_class = false;
    for (const QChar c : glob) {
        if (in_class) {
            regex += c;
            in_class = c != QLatin1Char(']');
        } else if (c == QLatin1Char('*')) {
            regex += QStringLiteral("[^/]*");
        } else if (c == QLatin1Char('?')) {
            regex += QStringLiteral("[^/]");
        } else if (c == QLatin1Char('[')) {
            regex += c;
            in_class = true;
        } else {
            // These characters are plain in a glob but operators in the expression; unescaped, the
            // dot of ".git" would match any character.
            if (QStringLiteral(".^$+(){}|\\").contains(c))
                regex += QLatin1Char('\\');
            regex += c;
        }
    }
    // A "[" that is never closed would make the whole joined expression invalid, so such a name
    // yields a null string and the caller leaves it out.
    return in_class ? QString() : regex;
}

} // namespace

namespace {

// The ignored names as alternatives of an extended regular expression, unison's temporary files
// among them.
QString excluded_alternatives(const QStringList &ignored_names)
{
    QStringList alternatives;
    for (QString name : ignored_names) {
        name = name.trimmed();
        // "node_modules/" and "node_modules" give the same alternative, which is then added once.
        if (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        // Only names: a path or a negation is left to unison (its events only cost a run).
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('!')))
            continue;
        const QString regex = name_regex(name);
        if (!regex.isEmpty() && !alternatives.contains(regex))
            alternatives << regex;
    }
    // unison's own temporary files while it copies to the box.
    alternatives << QStringLiteral("\\.unison\\.[^/]*\\.unison\\.tmp");
    return alternatives.join(QLatin1Char('|'));
}

} // namespace

QString QRLFileSyncRemoteWatcher::exclude_regex(const QStringList &ignored_names)
{
    // The outer groups tie each name to a whole path component: with "build" ignored, "./build"
    // and "./a/build/x" match but "./build2" does not.
    return QStringLiteral("(^|/)(") + excluded_alternatives(ignored_names) +
           QStringLiteral(")(/|$)");
}

QString QRLFileSyncRemoteWatcher::remote_command(const QStringList &ignored_names)
{
    // The watcher ends with the session: a helper reads the session's input (given to it
    // explicitly: a background job's own input is /dev/null) and stops the watcher at its end,
    // so that no inotifywait is left behind in the box holding its watches. Each line it reads
    // asks whether anything changed since the last run (unison's newest archive): a file newer
    // than it is printed like a change. The helper goes when the watcher ends by itself.
    return QStringList{
        QStringLiteral("cd \"$HOME/workspace\" || exit 3"),
        QStringLiteral("command -v inotifywait >/dev/null 2>&1 || { echo %1; exit 0; }")
            .arg(NO_WATCHER_MARK),
        QStringLiteral("exec 3<&0 4>&1"),
        QStringLiteral("inotifywait -m -r -e close_write,attrib,move,create,delete "
                       "--format %w%f --exclude %1 . </dev/null & w=$!")
            .arg(shell_quoted(exclude_regex(ignored_names))),
        QStringLiteral("{ while read -r request; do"),
        QStringLiteral("  ref=$(ls -td \"$HOME\"/.unison/ar* 2>/dev/null | head -n 1)"),
        QStringLiteral("  if [ -z \"$ref\" ]; then echo ./; else find . -mindepth 1 "
                       "-regextype posix-extended -regex %1 -prune -o -newer \"$ref\" -print "
                       "2>/dev/null | head -n 1; fi "
                       ">&4")
            .arg(shell_quoted(QStringLiteral(".*/(") + excluded_alternatives(ignored_names) +
                              QLatin1Char(')'))),
        QStringLiteral("done; kill $w; } <&3 >/dev/null 2>&1 & h=$!"),
        QStringLiteral("exec 3<&- 4>&-"),
        QStringLiteral("wait $w; s=$?"),
        QStringLiteral("kill $h 2>/dev/null"),
        QStringLiteral("exit $s"),
    }
        .join(QLatin1Char('\n'));
}

void QRLFileSyncRemoteWatcher::watch(const QVariant &host, const QVariant &port,
                                     const QStringList &ssh_options,
                                     const QStringList &ignored_names)
{
    // An unusable host leaves a watch that already runs untouched.
    if (!QRLBoxSSH::is_usable_host(host))
        return;
    const QString wanted_host = QRLBoxSSH::sanitize(host);
    const QString wanted_port = QString::number(port.toLongLong());
    const bool same_box = wanted_host == m_host && wanted_port == m_port;
    // New ignored names restart a running watch, since they are part of its command, but do not
    // revive an Unavailable one. Off has to be told apart because unwatch() keeps the host and
    // port.
    if (same_box && (m_status == Status::Unavailable ||
                     (m_status != Status::Off && ignored_names == m_ignored_names)))
        return;
    // Comes before the new host and port are stored, so that its log line names the box being
    // left.
    unwatch();
    m_host = wanted_host;
    m_port = wanted_port;
    m_ssh_options = ssh_options;
    m_ignored_names = ignored_names;
    qrl_log(QStringLiteral("box watcher: starting ") + m_host + QLatin1Char(':') + m_port);
    // Set before start(), because a session that ends while the status is Off is not retried.
    set_status(Status::Starting);
    start();
}

void QRLFileSyncRemoteWatcher::unwatch()
{
    m_restart.stop();
    m_batch_timer.stop();
    // Changes noted but not yet signalled are dropped with the watch.
    m_batch.clear();
    if (child_process()) {
        qrl_log(QStringLiteral("box watcher: stopping ") + m_host + QLatin1Char(':') + m_port);
        kill();
    }
    // Unavailable is kept so that a later watch() of the same box still returns early.
    if (m_status != Status::Unavailable)
        set_status(Status::Off);
}

void QRLFileSyncRemoteWatcher::set_status(Status status, const QString &reason)
{
    // The reason is compared too, so a new reason for the same status is signalled; any call
    // without a reason clears the old one.
    if (status == m_status && reason == m_unavailable_reason)
        return;
    m_status = status;
    m_unavailable_reason = reason;
    Q_EMIT status_changed();
}

std::unique_ptr<QRLChildProcess> QRLFileSyncRemoteWatcher::initialize_child_process()
{
    // An unfinished line of the last session would otherwise be joined to the first line of this
    // one.
    m_stdout_partial.clear();
    m_stderr_partial.clear();
    m_error_lines.clear();
    const QStringList arguments = QRLBoxSSH::command_arguments(
        m_host, m_port,
        QRLBoxSSH::liveness_options(m_liveness) << QRLBoxSSH::identity_options() << m_ssh_options,
        remote_command(m_ignored_names));
    return std::make_unique<QRLChildProcess>(QRLBoxSSH::executable(QStringLiteral("quarlo-ssh")),
                                             arguments);
}

void QRLFileSyncRemoteWatcher::read_lines(const QString &text, QString &partial, bool events)
{
    // Output arrives in arbitrary pieces: after "./a\n./b" only "./a" is handled, and "./b" waits
    // in `partial` for its line end. Each stream needs its own `partial`.
    for (const QString &line : take_complete_lines(partial, text)) {
        if (line.isEmpty())
            continue;
        if (line == NO_WATCHER_MARK) {
            qrl_log(QStringLiteral("box watcher: the box has no inotifywait"));
            set_status(Status::Unavailable, tr("the box has no inotifywait"));
        } else if (!events && line.startsWith(QLatin1String("Watches established"))) {
            qrl_log(QStringLiteral("box watcher: watching ") + m_host + QLatin1Char(':') + m_port);
            // Must precede the request below, whose answer is an event line and would be ignored
            // in any other status.
            set_status(Status::Watching);
            // What changed before the watch began (since the last run) is reported like a
            // change.
            if (QRLChildProcess *child = child_process())
                child->input(QStringLiteral("check\n"));
        } else if (events && m_status == Status::Watching) {
            // inotifywait names the changed entry "./dir/file".
            const QString path = line.startsWith(QLatin1String("./")) ? line.mid(2) : line;
            // The filter gets "src/a.c" for "./src/a.c", and an empty path for "./".
            if (m_is_echo && m_is_echo(path))
                continue;
            note_change();
        } else if (!events && !line.startsWith(QLatin1String("Setting up watches"))) {
            m_error_lines << line;
            // Keeps the last five lines: a sixth pushes out the first.
            if (m_error_lines.size() > 5)
                m_error_lines.removeFirst();
        }
    }
}

void QRLFileSyncRemoteWatcher::set_echo_filter(std::function<bool(const QString &path)> is_echo)
{
    // An empty function turns the filter off.
    m_is_echo = std::move(is_echo);
}

void QRLFileSyncRemoteWatcher::note_change()
{
    m_batch.note_change(QRLChangeBatch::Clock::now());
    report_if_due();
}

void QRLFileSyncRemoteWatcher::report_if_due()
{
    const auto now = QRLChangeBatch::Clock::now();
    // Runs after each change and at each timeout; a timeout that comes too early finds the batch
    // still pending and sets the timer again.
    if (m_batch.take_due(now)) {
        m_batch_timer.stop();
        Q_EMIT changed();
    } else if (m_batch.pending()) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and wake the timer before the
        // batch is due. Starting a running timer replaces its earlier deadline.
        m_batch_timer.start(std::chrono::ceil<std::chrono::milliseconds>(m_batch.due() - now));
    }
}

void QRLFileSyncRemoteWatcher::child_process_did_write_to_stdout(const QString &text)
{
    read_lines(text, m_stdout_partial, true);
}

void QRLFileSyncRemoteWatcher::child_process_did_write_to_stderr(const QString &text)
{
    read_lines(text, m_stderr_partial, false);
}

void QRLFileSyncRemoteWatcher::child_process_did_terminate(int status)
{
    QRLTask::child_process_did_terminate(status);
    // The added line end flushes a last line that had none, so the checks below see the complete
    // error text.
    read_lines(QStringLiteral("\n"), m_stdout_partial, true);
    read_lines(QStringLiteral("\n"), m_stderr_partial, false);
    qrl_log(QStringLiteral("box watcher: ended (%1) ").arg(status) + m_host + QLatin1Char(':') +
            m_port + QStringLiteral(" ") + m_error_lines.join(QStringLiteral(" / ")));
    // Off means the session was stopped on purpose, and Unavailable that the box has no
    // inotifywait; neither is retried.
    if (m_status == Status::Unavailable || m_status == Status::Off)
        return;
    // inotifywait gave up on the tree: more folders than the box lets it watch.
    if (m_error_lines.join(QLatin1Char('\n'))
            .contains(QLatin1String("upper limit on inotify watches"))) {
        set_status(Status::Unavailable,
                   tr("the box's workspace has more folders than it lets the app "
                      "watch (fs.inotify.max_user_watches)"));
        return;
    }
    // Applies whatever the exit status, 0 included. Changes made during the delay are caught by
    // the check sent once the next watch is established.
    set_status(Status::Starting);
    m_restart.start();
}
