#include "QRLFileSyncTask.h"

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxConnection.h"
#include "QRLBoxFileSync.h"
#include "QRLBoxSSH.h"
#include "QRLConstants.h"
#include "QRLError.h"
#include "QRLFileSyncFolders.h"
#include "QRLFileSyncTimer.h"
#include "QRLFileSyncWatcher.h"
#include "QRLFolderIcon.h"
#include "QRLKernel.h"
#include "QRLLog.h"
#include "QRLMixPanel.h"
#include "QRLObserver.h"
#include "QRLPaths.h"
#include "QRLSyncIgnores.h"
#include "QRLUser.h"
#include "QRLWakeMonitor.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <limits>

// What other threads (watcher, timer) hold to reach the task: cleared when the task goes, so a
// late request is dropped instead of reaching freed memory.
struct QRLFileSyncTask::Link
{
    std::mutex mutex;
    QRLFileSyncTask *task = nullptr; // under mutex

    // Runs `work` on the task's thread, if the task still exists then.
    void post(std::function<void(QRLFileSyncTask *)> work)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (QRLFileSyncTask *target = task)
            QMetaObject::invokeMethod(
                target, [target, work = std::move(work)] { work(target); }, Qt::QueuedConnection);
    }
    void do_sync()
    {
        QRLLog("do sync!");
        post([](QRLFileSyncTask *target) { target->start(); });
    }
};

namespace {

// Analytics events go out from the main thread.
void track(QRLAnalyticsEvent event, const QVariant &box_id)
{
    run_on_main([event, box_id] {
        QRLMixPanel::track(event, {{QStringLiteral("box_id"), box_id}});
    });
}

// ~/Quarlo/<the box's folder>: its own for as long as the box exists (QRLFileSyncFolders).
QString local_path_of(const QRLBox *box)
{
    const QRLAppInterface *app = QRLApp();
    const QRLUser *user = app ? app->current_user() : nullptr;
    return QDir::homePath() + QLatin1Char('/') +
           QLatin1String(QRLConstants::FILE_SYNC_FOLDER_NAME) + QLatin1Char('/') +
           QRLFileSyncFolders::folder_for(user ? user->id() : QVariant(),
                                          box ? box->id() : QVariant(),
                                          box ? QVariant(box->name()) : QVariant());
}

} // namespace

QRLFileSyncTask::QRLFileSyncTask(QRLBoxFileSync *file_sync, const Timing &timing)
    : m_file_sync(file_sync), m_timing(timing),
      m_local_path(local_path_of(file_sync ? file_sync->box() : nullptr)),
      m_link(std::make_shared<Link>()),
      m_connection(std::make_unique<QRLBoxConnection>(
          timing.ssh_liveness,
          timing.share_connection ? QRLBoxConnection::default_socket_path() : QString())),
      m_state(STATE_IDLE)
{
    m_link->task = this;
    if (QRLWakeMonitor *monitor = QRLWakeMonitor::instance())
        connect(monitor, &QRLWakeMonitor::resumed, this, &QRLFileSyncTask::woke);
    static const bool declared = [] {
        dependent_property(&staticMetaObject, "state_description",
                           {QStringLiteral("state"), QStringLiteral("last_error_message"),
                            QStringLiteral("file_sync.enabled"), QStringLiteral("waiting_reason")});
        dependent_property(&staticMetaObject, "state_image", {QStringLiteral("state")});
        return true;
    }();
    Q_UNUSED(declared);
}

QRLFileSyncTask::~QRLFileSyncTask()
{
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->task = nullptr;
    }
    QRLFileSyncTask::kill();
    m_fsevent.reset();
    m_timer.reset();
}

QRLBoxFileSync *QRLFileSyncTask::file_sync() const
{
    return m_file_sync;
}

void QRLFileSyncTask::set_file_sync(QRLBoxFileSync *file_sync)
{
    m_file_sync = file_sync;
    Q_EMIT file_sync_changed();
}

QString QRLFileSyncTask::state() const
{
    std::lock_guard<std::mutex> lock(m_state_mutex);
    return m_state;
}

void QRLFileSyncTask::set_state(const QString &state)
{
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_state = state;
    }
    Q_EMIT state_changed();
}

QVariant QRLFileSyncTask::last_error_message() const
{
    std::lock_guard<std::mutex> lock(m_state_mutex);
    return m_last_error_message;
}

void QRLFileSyncTask::set_last_error_message(const QVariant &message)
{
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_last_error_message = message;
    }
    Q_EMIT last_error_message_changed();
}

QString QRLFileSyncTask::state_description() const
{
    const QString current = state();
    if (current == STATE_MONITORING)
        return QStringLiteral("State: Monitoring");
    if (current == STATE_SYNCING)
        return QStringLiteral("State: Syncing");
    if (current == STATE_ERROR)
        return QStringLiteral("State: Error! ") + last_error_message().toString();
    if (current == STATE_WAITING)
        return QStringLiteral("State: Waiting! ") + m_waiting_reason;
    return m_file_sync && m_file_sync->enabled() ? QStringLiteral("State: Not Monitoring")
                                                 : QStringLiteral("State: Disabled");
}

QString QRLFileSyncTask::state_image() const
{
    const QString current = state();
    if (current == STATE_MONITORING)
        return QStringLiteral("state-green");
    if (current == STATE_SYNCING || current == STATE_WAITING)
        return QStringLiteral("state-yellow");
    if (current == STATE_ERROR)
        return QStringLiteral("state-red");
    return QStringLiteral("state-gray");
}

QString QRLFileSyncTask::last_sync_text(const QDateTime &now) const
{
    return synced_ago_text(m_last_synced_at, now);
}

QString QRLFileSyncTask::synced_ago_text(const QDateTime &then, const QDateTime &now)
{
    if (!then.isValid())
        return QStringLiteral("Not synced yet");
    const qint64 seconds = std::max<qint64>(0, then.secsTo(now));
    const auto ago = [](qint64 count, const char *unit) {
        return QStringLiteral("Synced %1 %2%3 ago")
            .arg(count)
            .arg(QLatin1String(unit))
            .arg(count == 1 ? QString() : QStringLiteral("s"));
    };
    if (seconds < 60)
        return QStringLiteral("Synced just now");
    if (seconds < 3600)
        return ago(seconds / 60, "minute");
    if (seconds < 86400)
        return ago(seconds / 3600, "hour");
    return ago(seconds / 86400, "day");
}

QRLBox *QRLFileSyncTask::box() const
{
    return m_file_sync ? m_file_sync->box() : nullptr;
}

QString QRLFileSyncTask::box_name() const
{
    const QRLBox *b = box();
    return b ? b->name() : QString();
}

QVariant QRLFileSyncTask::box_id() const
{
    const QRLBox *b = box();
    return b ? b->id() : QVariant();
}

QString QRLFileSyncTask::folder_name(const QVariant &name, const QVariant &id)
{
    const QString sanitized = QRLBoxSSH::sanitize(name);
    // "." and ".." would make the box's folder ~/Quarlo itself or the home directory.
    static const QRegularExpression dots_only(QStringLiteral("^\\.*$"));
    if (dots_only.match(sanitized).hasMatch())
        return QStringLiteral("box-") + QRLBoxSSH::sanitize(id);
    return sanitized;
}

QString QRLFileSyncTask::remote_path() const
{
    const QRLBox *b = box();
    const QVariant port = b ? b->port() : QVariant();
    return QStringLiteral("ssh://") + QRLBoxSSH::login(b ? QVariant(b->host()) : QVariant()) +
           QLatin1Char(':') + (port.isValid() ? QString::number(port.toLongLong()) : QString()) +
           QStringLiteral("/workspace");
}

QStringList QRLFileSyncTask::unison_arguments(bool ignore_archives, const Run &run) const
{
    const QString remote = remote_path();
    // unison splits -sshargs at spaces.
    const QString ssh_args =
        (QStringList{QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
                     QStringLiteral("-o"), QStringLiteral("PreferredAuthentications=publickey")}
         << QRLBoxSSH::liveness_options(m_timing.ssh_liveness) << QRLBoxSSH::identity_options()
         << m_connection->client_options())
            .join(QLatin1Char(' '));
    QStringList arguments{m_local_path, remote, QStringLiteral("-auto"), QStringLiteral("-batch"),
                          // An octal mask: unison reads a plain "777" as decimal (octal 1411),
                          // which loses the owner's execute bit and adds "other" read.
                          QStringLiteral("-perms=0o777"),
                          // unison stops before emptying a side whose other side was emptied
                          // (an unmounted disk, a reset workspace); the runs that delete or
                          // restore are limited to what the user or the threshold allowed.
                          run.kind == Run::Sync ? QStringLiteral("-confirmbigdel=true")
                                                : QStringLiteral("-confirmbigdel=false"),
                          QStringLiteral("-log=false"), QStringLiteral("-rsrc=false"),
                          QStringLiteral("-sshargs"), ssh_args, QStringLiteral("-ignore"),
                          IGNORE_LIST, QStringLiteral("-prefer"), remote,
                          // The local version of a conflict the box wins is kept as a copy.
                          QStringLiteral("-copyonconflict")};
    // What the box's list and the folder's .gitignore files leave alone.
    const QStringList patterns = m_file_sync ? m_file_sync->ignores() : QStringList();
    QRLSyncIgnores::Rules ignored = QRLSyncIgnores::translate(patterns);
    const QRLSyncIgnores::Rules gitignored =
        QRLSyncIgnores::from_gitignore_files(m_local_path, patterns);
    ignored.rules << gitignored.rules;
    ignored.untranslated << gitignored.untranslated;
    for (const QString &rule : std::as_const(ignored.rules))
        arguments << QStringLiteral("-ignore") << rule;
    m_untranslated_ignores = ignored.untranslated;
    if (run.kind != Run::Delete) // deletions are listed, and made by a run of their own
        arguments << QStringLiteral("-nodeletion") << m_local_path << QStringLiteral("-nodeletion")
                  << remote;
    if (run.kind == Run::Restore) {
        // Only what was deleted on the other side is copied back: nothing there to keep a copy
        // of (unison would otherwise restore each file as a conflict copy).
        arguments.removeOne(QStringLiteral("-copyonconflict"));
        arguments << QStringLiteral("-force") << run.force_root;
    }
    for (const QString &path : run.paths)
        arguments << QStringLiteral("-path") << path;
    if (ignore_archives)
        arguments << QStringLiteral("-ignorearchives");
    return arguments;
}

std::optional<QString> QRLFileSyncTask::error_message(const QString &chunk)
{
    static const QRegularExpression rule(QStringLiteral("[Ee]rror:(.*)$"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = rule.match(chunk);
    if (!match.hasMatch())
        return std::nullopt;
    const QString text = match.captured(1).trimmed();
    return text.left(1).toUpper() + text.mid(1).toLower();
}

bool QRLFileSyncTask::is_archive_error(const QString &chunk)
{
    return chunk.contains(QLatin1String("Warning: inconsistent state"), Qt::CaseInsensitive) ||
           chunk.contains(QLatin1String("on-disk archives are not identical"), Qt::CaseInsensitive);
}

std::optional<qint64> QRLFileSyncTask::transferred_items(const QString &chunk)
{
    static const QRegularExpression rule(
        QStringLiteral("Synchronization complete at.*\\(([0-9,]+) items? transferred"));
    const QRegularExpressionMatch match = rule.match(chunk);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 items = match.captured(1).remove(QLatin1Char(',')).toLongLong(&ok);
    return ok ? std::optional<qint64>(items) : std::nullopt;
}

std::optional<qint64> QRLFileSyncTask::unsynced_items(const QString &chunk)
{
    static const QRegularExpression rule(
        QStringLiteral("items? transferred, ([0-9,]+) skipped, ([0-9,]+) failed"));
    const QRegularExpressionMatch match = rule.match(chunk);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).remove(QLatin1Char(',')).toLongLong() +
           match.captured(2).remove(QLatin1Char(',')).toLongLong();
}

QString QRLFileSyncTask::unsynced_cause(const QString &line)
{
    QString cause = line.trimmed();
    // The ")" that closes a skipped item's reason.
    if (cause.endsWith(QLatin1Char(')')) &&
        cause.count(QLatin1Char(')')) > cause.count(QLatin1Char('(')))
        cause.chop(1);
    // The system call and the path it was given: "File name too long [lstat(/home/...)]".
    const qsizetype detail = cause.indexOf(QLatin1String(" ["));
    if (detail > 0 && cause.endsWith(QLatin1Char(']')))
        cause.truncate(detail);
    return cause.trimmed();
}

QString QRLFileSyncTask::completion_text(qint64 items)
{
    return QStringLiteral("Sync Complete: %1 item%2 transferred.")
        .arg(items)
        .arg(items > 1 ? QStringLiteral("s") : QString());
}

void QRLFileSyncTask::start_monitoring()
{
    QRLLog(QStringLiteral("filesync: start_monitoring ") + box_name());
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_should_stop_monitoring = false;
        set_state(STATE_MONITORING);
        // The watcher needs the folder to exist; making it here leaves the first run to ignore
        // the archives as it would have.
        if (!QFileInfo::exists(m_local_path)) {
            m_should_ignore_archives = true;
            make_quarlo_folder();
            QDir().mkpath(m_local_path);
        }

        const std::shared_ptr<Link> link = m_link;
        const QVariant id = box_id();
        m_fsevent = std::make_unique<QRLFileSyncWatcher>(
            m_local_path, m_timing.watch_latency, [link] { link->do_sync(); },
            [link] { link->post([](QRLFileSyncTask *target) { target->report_watch_limit(); }); });
        m_fsevent->start([id] { track(QRLAnalyticsEvent::FileSyncStartedMonitoring, id); });
        m_timer =
            std::make_unique<QRLFileSyncTimer>(m_timing.sync_interval, [link] { link->do_sync(); });
        m_timer->start();
    }
    do_sync();
}

void QRLFileSyncTask::stop_monitoring()
{
    QRLLog(QStringLiteral("filesync: stop_monitoring ") + box_name());
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_run_once_more = false;
    m_should_stop_monitoring = true;
    stop_fsevent();
    stop_timer();
    // Choices about deletions are made again once monitoring is back.
    m_queued_runs.clear();
    m_held = {};
    set_state(STATE_IDLE);
    set_waiting(QString());
    // The connection belongs to the main thread; a run in progress ends on its own either way.
    m_link->post([](QRLFileSyncTask *target) {
        if (target->state() == STATE_IDLE)
            target->m_connection->close();
    });
}

void QRLFileSyncTask::stop_fsevent()
{
    if (m_fsevent) {
        m_fsevent->stop();
        track(QRLAnalyticsEvent::FileSyncStoppedMonitoring, box_id());
    }
    m_fsevent.reset();
}

void QRLFileSyncTask::stop_timer()
{
    if (m_timer)
        m_timer->stop();
    m_timer.reset();
}

void QRLFileSyncTask::do_sync()
{
    m_link->do_sync();
}

void QRLFileSyncTask::start()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_should_retry = false;
    const QString current = state();
    if (current == STATE_MONITORING || current == STATE_ERROR || current == STATE_WAITING) {
        if (child_process()) {
            // The run of an earlier request is still ending: this one follows it.
            QRLLog(QStringLiteral("filesync: to run once more ") + box_name());
            m_run_once_more = true;
            if (current == STATE_MONITORING)
                set_state(STATE_SYNCING);
            return;
        }
        if (const QRLBox *b = box(); !b || !QRLBoxSSH::is_usable_host(b->host())) {
            // unison would hand the host to ssh on its own, where "-..." is an option.
            report_error(QStringLiteral("The box's address \"%1\" is not a host name")
                             .arg(b ? b->host().left(100) : QString()));
            return;
        }
        QRLLog(QStringLiteral("filesync: start ") + box_name());
        m_run_once_more = false;
        m_run_items = 0;
        m_run_failed = false;
        m_run_partial_line.clear();
        m_run_conflicts.clear();
        m_run_failures.clear();
        m_run_failed_path.clear();
        m_run_unsynced = 0;
        m_run_deletions.clear();
        m_run_emptied = false;
        m_run = m_queued_runs.isEmpty() ? Run() : m_queued_runs.takeFirst();
        set_state(STATE_SYNCING);
        set_last_error_message(QVariant());
        if (m_box_reached)
            open_connection(); // a master that ended is replaced; this run may go without it
        QRLTask::start();
    } else if (current == STATE_SYNCING) {
        QRLLog(QStringLiteral("filesync: to run once more ") + box_name());
        m_run_once_more = true;
    }
}

void QRLFileSyncTask::woke()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const QString current = state();
    if (current == STATE_IDLE)
        return;
    QRLLog(QStringLiteral("filesync: woke, syncing again ") + box_name());
    if (child_process()) {
        // Killed mid-run, unison leaves every file as it was or complete; the new run finishes.
        QRLTask::kill();
        if (current == STATE_SYNCING)
            set_state(STATE_MONITORING);
    }
    m_connection->close(); // its link most likely died with the old network
    start();
}

void QRLFileSyncTask::stop()
{
    m_should_retry = false;
    QRLTask::stop();
}

void QRLFileSyncTask::kill()
{
    m_should_retry = false;
    QRLTask::kill();
    m_connection->close();
    stop_monitoring();
}

void QRLFileSyncTask::open_connection()
{
    if (const QRLBox *b = box())
        m_connection->open(b->host(), b->port());
}

void QRLFileSyncTask::restart()
{
    throw QRLError{NOT_SUPPORTED_ERROR_DOMAIN, 0,
                   QStringLiteral("A file sync task cannot be restarted.")};
}

std::unique_ptr<QRLChildProcess> QRLFileSyncTask::initialize_child_process()
{
    make_quarlo_folder();
    const bool ignore_archives = m_should_ignore_archives || !QFileInfo::exists(m_local_path);
    m_should_ignore_archives = false;
    const QStringList arguments = unison_arguments(ignore_archives, m_run);
    QDir().mkpath(m_local_path);
    QRLLog("filesync: running child process");
    return std::make_unique<QRLChildProcess>(QRLBoxSSH::executable(EXECUTABLE_NAME), arguments);
}

void QRLFileSyncTask::make_quarlo_folder()
{
    const QString root =
        QDir::homePath() + QLatin1Char('/') + QLatin1String(QRLConstants::FILE_SYNC_FOLDER_NAME);
    if (QFileInfo::exists(root))
        return;
    if (!QDir().mkpath(root)) {
        qCWarning(lcTasks) << "cannot create" << root;
        return;
    }
    QRLFolderIcon::set(root, QRLPaths::resource(QStringLiteral("QuarloFolderIcon.svg")));
}

void QRLFileSyncTask::child_process_did_write_to_stdout(const QString &text)
{
    process_output(text);
}

void QRLFileSyncTask::child_process_did_write_to_stderr(const QString &text)
{
    process_output(text);
}

void QRLFileSyncTask::process_output(const QString &chunk)
{
    QRLLog(chunk);
    read_report_lines(chunk);
    if (state() != STATE_SYNCING)
        return;

    if (const std::optional<QString> message = error_message(chunk)) {
        m_run_failed = true;
        if (is_archive_error(chunk)) {
            QRLLog("file sync: should ignore archives");
            m_should_ignore_archives = true;
        }
        report_error(*message);
        schedule_retry();
    }

    // A run that left items out is no completed sync: its end reports them as its error.
    if (const std::optional<qint64> unsynced = unsynced_items(chunk))
        m_run_unsynced = *unsynced;
    if (const std::optional<qint64> items = transferred_items(chunk)) {
        m_run_items = *items;
        if (m_run_unsynced == 0) {
            report(QRLUserEvent::Kind::SyncCompleted, QString(), *items);
            track(QRLAnalyticsEvent::FileSyncPerformed, box_id());
        }
    }
}

void QRLFileSyncTask::read_report_lines(const QString &chunk)
{
    // A conflict the box won shows in unison's plan as "<local change> <==== <box change> path".
    static const QRegularExpression conflict(
        QStringLiteral("^\\s*(?:changed|new file|new dir|new link|props|deleted)\\s+<====\\s+"
                       "(?:changed|new file|new dir|new link|props|deleted)\\s+(.+?)\\s*$"));
    m_run_partial_line += chunk;
    const qsizetype end = m_run_partial_line.lastIndexOf(QLatin1Char('\n'));
    if (end < 0)
        return;
    const QStringList lines = m_run_partial_line.left(end).split(QLatin1Char('\n'));
    m_run_partial_line.remove(0, end + 1);
    // An item unison could not sync: "Failed [path]: Error in <what>:" (after progress text
    // redrawn with carriage returns), its cause ("No space left on device") on the next line.
    static const QRegularExpression failed(QStringLiteral("Failed \\[(.+?)\\]: (.*?):?\\s*$"));
    // An item it skipped, listed after the summary: "skipped: path (reason)", or, when it could
    // not even look at the item (the folder cannot be made: "File name too long"),
    // "skipped: path (Error in querying file information:" with the cause on the next line.
    static const QRegularExpression skipped(
        QStringLiteral("^\\s*skipped:\\s*(.*?)\\s*\\((.*?)\\s*$"));
    for (const QString &line : lines) {
        if (line.contains(QLatin1String("has been completely emptied")))
            m_run_emptied = true;
        const QRegularExpressionMatch failure = failed.match(line);
        const QRegularExpressionMatch skip = failure.hasMatch() ? failure : skipped.match(line);
        if (!m_run_failed_path.isNull()) {
            const QString cause = skip.hasMatch() ? QString() : unsynced_cause(line);
            m_run_failures << m_run_failed_path + QStringLiteral(": ") +
                                  (cause.isEmpty() ? m_run_failed_reason : cause);
            m_run_failed_path.clear();
        }
        if (failure.hasMatch()) {
            m_run_failed_path = failure.captured(1);
            m_run_failed_reason = failure.captured(2);
            continue;
        }
        if (skip.hasMatch() && skip.captured(2).contains(QLatin1String("nodeletion"))) {
            m_run_deletions << skip.captured(1); // held back, not failed
            continue;
        }
        if (skip.hasMatch()) {
            const QString path =
                skip.captured(1).isEmpty() ? QStringLiteral("the box's folder") : skip.captured(1);
            QString reason = skip.captured(2);
            if (reason.endsWith(QLatin1Char(':'))) {
                reason.chop(1);
                m_run_failed_path = path; // the cause follows
                m_run_failed_reason = reason;
            } else {
                m_run_failures << path + QStringLiteral(": ") + unsynced_cause(reason);
            }
            continue;
        }
        const QRegularExpressionMatch match = conflict.match(line);
        if (match.hasMatch())
            m_run_conflicts << match.captured(1);
    }
}

void QRLFileSyncTask::schedule_retry()
{
    QRLLog("scheduling retry for file sync");
    m_should_retry = true;
    QTimer::singleShot(m_timing.retry_delay, this, [this] {
        if (!m_should_retry)
            return;
        QRLLog("retrying file sync...");
        m_should_retry = false;
        start();
    });
}

void QRLFileSyncTask::child_process_did_terminate(int status)
{
    QRLLog(QStringLiteral("filesync: child process did terminate ") + box_name());
    QRLTask::child_process_did_terminate(status);
    finish_run(status);
    if (!m_should_stop_monitoring) {
        if (state() == STATE_SYNCING)
            set_state(STATE_MONITORING);
        if (m_run_once_more)
            start();
    } else {
        stop_monitoring();
    }
}

void QRLFileSyncTask::finish_run(int status)
{
    read_report_lines(QStringLiteral("\n"));
    m_run_unsynced = std::max<qint64>(0, m_run_unsynced - m_run_deletions.size());
    if (m_run_failed && m_run.kind != Run::Sync)
        m_queued_runs.prepend(m_run); // the user's choice is made again by the retry
    else if (!m_run_failed && state() == STATE_SYNCING)
        review_deletions();
    if (status == QRLChildProcess::LAUNCH_FAILED_STATUS && !m_run_failed &&
        state() == STATE_SYNCING) {
        // Nothing ran (no unison here): say so instead of looking as if all were well.
        m_run_failed = true;
        const QString message = QStringLiteral("Could not start the file synchroniser (unison)");
        report_error(message);
    }
    if (!m_run_failed_path.isNull()) {
        m_run_failures << m_run_failed_path + QStringLiteral(": ") + m_run_failed_reason;
        m_run_failed_path.clear();
    }
    // A file written to while unison copied it is no fault: the copy is given up and the next
    // run takes the finished file. Tried again without a word unless something else failed.
    const auto changed_meanwhile = [](const QString &failure) {
        return failure.contains(QLatin1String("modified during synchronization"));
    };
    QStringList lasting = m_run_failures;
    lasting.removeIf(changed_meanwhile);
    if (lasting.isEmpty() && !m_run_failures.isEmpty() && m_run_unsynced <= m_run_failures.size() &&
        !m_run_failed && state() == STATE_SYNCING) {
        QRLLog(QStringLiteral("filesync: files changed during the run, syncing again ") +
               box_name());
        m_run_unsynced = 0;
        m_run_failed = true; // not a completed sync either
        schedule_retry();
    }
    m_run_failures = lasting;
    if ((!m_run_failures.isEmpty() || m_run_unsynced > 0) && !m_run_failed &&
        state() == STATE_SYNCING) {
        // unison went on past items it could not sync (a full disk, a file it may not write, a
        // folder it cannot make) and says so only in its report: shown like its errors, and
        // tried again the same way.
        m_run_failed = true;
        QString message;
        if (m_run_failures.isEmpty()) {
            message = m_run_unsynced == 1
                          ? QStringLiteral("Could not sync 1 item")
                          : QStringLiteral("Could not sync %1 items").arg(m_run_unsynced);
        } else {
            message = QStringLiteral("Could not sync ") + m_run_failures.first();
            if (m_run_failures.size() > 1)
                message += QStringLiteral(" (and %1 more)").arg(m_run_failures.size() - 1);
        }
        report_error(message);
        schedule_retry();
    }
    m_run_failures.clear();
    m_run_unsynced = 0;

    m_last_items_transferred = int(std::min<qint64>(m_run_items, std::numeric_limits<int>::max()));
    Q_EMIT last_items_transferred_changed();
    if (status == 0 && !m_run_failed) {
        m_box_reached = true;
        if (state() != STATE_IDLE)
            open_connection();
        m_notified_error.clear();
        m_last_synced_at = QDateTime::currentDateTime();
        Q_EMIT last_synced_at_changed();
    }

    // The copies unison made of the local side of conflicts: "<name> (conflict...)<suffix>"
    // next to each file the box won.
    QStringList copies;
    for (const QString &path : std::as_const(m_conflict_copies)) {
        if (QFileInfo::exists(path))
            copies << path;
    }
    for (const QString &relative : std::as_const(m_run_conflicts)) {
        const QFileInfo file(m_local_path + QLatin1Char('/') + relative);
        const QString name = file.fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        const QString stem = dot > 0 ? name.left(dot) : name;
        const QString suffix = dot > 0 ? name.mid(dot) : QString();
        const QDir dir = file.dir();
        const QStringList entries =
            dir.entryList({stem + QStringLiteral(" (conflict*)") + suffix},
                          QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            const QString copy = dir.filePath(entry);
            if (!copies.contains(copy))
                copies << copy;
        }
    }
    m_run_conflicts.clear();
    if (copies != m_conflict_copies) {
        m_conflict_copies = copies;
        Q_EMIT conflict_copies_changed();
    }
}

namespace {

// The files below a path (a file: one; a folder: what it holds, at least one).
qint64 files_at(const QString &path)
{
    if (!QFileInfo(path).isDir())
        return 1;
    qint64 count = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return std::max<qint64>(count, 1);
}

QString files_text(qint64 count)
{
    return count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
}

} // namespace

void QRLFileSyncTask::review_deletions()
{
    if (m_run.kind != Run::Sync)
        return;
    Held held;
    if (m_run_emptied) {
        held.emptied = true;
        held.local_empty =
            QDir(m_local_path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    } else {
        // What is still here was deleted on the box.
        for (const QString &path : std::as_const(m_run_deletions))
            (QFileInfo::exists(m_local_path + QLatin1Char('/') + path) ? held.to_local
                                                                       : held.to_box)
                << path;
    }
    if (!held.emptied && held.to_box.isEmpty() && held.to_local.isEmpty()) {
        m_held = {};
        set_waiting(QString());
        return;
    }
    // Folders deleted here count once: their files are only on the box now.
    qint64 here = 0;
    for (const QString &path : std::as_const(held.to_local))
        here += files_at(m_local_path + QLatin1Char('/') + path);
    const qint64 on_box = held.to_box.size();
    if (!held.emptied && here + on_box <= m_timing.deletion_threshold) {
        m_held = {};
        set_waiting(QString());
        m_queued_runs << Run{Run::Delete, QString(), held.to_box + held.to_local, false};
        m_run_once_more = true;
        return;
    }
    m_held = held;
    QString reason;
    if (held.emptied) {
        reason = held.local_empty
                     ? QStringLiteral("This computer's folder is empty but the box's is not; "
                                      "nothing was deleted on the box.")
                     : QStringLiteral("The box's folder is empty but this computer's is not; "
                                      "nothing was deleted here.");
    } else {
        QStringList parts;
        if (on_box > 0)
            parts << files_text(on_box) + QStringLiteral(" on the box");
        if (here > 0)
            parts << files_text(here) + QStringLiteral(" on this computer");
        reason = QStringLiteral("The sync would delete %1; nothing was deleted yet.")
                     .arg(parts.join(QStringLiteral(" and ")));
    }
    set_state(STATE_WAITING);
    set_waiting(reason);
}

void QRLFileSyncTask::set_waiting(const QString &reason)
{
    if (reason != m_waiting_reason) {
        m_waiting_reason = reason;
        Q_EMIT waiting_reason_changed();
    }
    if (reason.isEmpty()) {
        m_notified_waiting.clear();
        if (state() == STATE_WAITING)
            set_state(STATE_MONITORING);
        return;
    }
    if (reason != m_notified_waiting) {
        m_notified_waiting = reason;
        report(QRLUserEvent::Kind::SyncWaiting, reason);
    }
}

void QRLFileSyncTask::go_ahead()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_waiting_reason.isEmpty())
        return;
    QRLLog(QStringLiteral("filesync: deleting what waited ") + box_name());
    m_queued_runs << Run{Run::Delete, QString(),
                         m_held.emptied ? QStringList() : m_held.to_box + m_held.to_local,
                         m_held.emptied};
    m_held = {};
    set_waiting(QString());
    do_sync();
}

void QRLFileSyncTask::restore()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_waiting_reason.isEmpty())
        return;
    QRLLog(QStringLiteral("filesync: restoring what waited ") + box_name());
    if (m_held.emptied) {
        m_queued_runs << Run{Run::Restore, m_held.local_empty ? remote_path() : m_local_path,
                             QStringList(), true};
    } else {
        if (!m_held.to_local.isEmpty())
            m_queued_runs << Run{Run::Restore, m_local_path, m_held.to_local, false};
        if (!m_held.to_box.isEmpty())
            m_queued_runs << Run{Run::Restore, remote_path(), m_held.to_box, false};
    }
    m_held = {};
    set_waiting(QString());
    do_sync();
}

void QRLFileSyncTask::set_error(const QString &message)
{
    // Both at once: an observer woken by either change sees the state with its message.
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_state = STATE_ERROR;
        m_last_error_message = message;
    }
    Q_EMIT state_changed();
    Q_EMIT last_error_message_changed();
}

void QRLFileSyncTask::report_error(const QString &message)
{
    set_error(message);
    // One notification per new error, not one per retry while the box stays unreachable; a
    // run that succeeds forgets it.
    if (message == m_notified_error)
        return;
    m_notified_error = message;
    report(QRLUserEvent::Kind::SyncFailed, message);
}

void QRLFileSyncTask::report(QRLUserEvent::Kind kind, const QString &reason, qint64 items) const
{
    if (QRLAppInterface *app = QRLApp())
        app->report({kind, box_name(), reason, items});
}

void QRLFileSyncTask::report_watch_limit()
{
    if (m_watch_limit_reached)
        return;
    m_watch_limit_reached = true;
    Q_EMIT watch_limit_reached_changed();
    QRLUserEvent event{QRLUserEvent::Kind::WatchLimitReached, box_name()};
    event.folder = m_local_path;
    event.sync_minutes = int(m_timing.sync_interval.count() / 60000);
    const QString text = QStringLiteral("%1 has more folders than the system lets the app watch "
                                        "(fs.inotify.max_user_watches); synced every %2 minutes")
                             .arg(event.folder)
                             .arg(event.sync_minutes);
    QRLLog(QStringLiteral("filesync: ") + text);
    qCWarning(lcTasks).noquote() << text;
    if (QRLAppInterface *app = QRLApp())
        app->report(event);
}
