/*
 * Keeps one local folder in step with its box by running unison again and again. Changes on either
 * side, the timer and the user all ask through the link, and start() lets the queue decide whether
 * a run begins, follows the current one or is held. A run passes through begin_run(),
 * prepare_run() with an optional bulk copy, and launch_run(); its output fills m_report, and
 * finish_run() turns that into a result, a retry, a question to the user or a further run. m_lock
 * covers starting, stopping and the user's choices, while m_state_mutex guards just the state and
 * the last error.
 */
#include "QRLFileSyncTask.h"

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxConnection.h"
#include "QRLBoxFileSync.h"
#include "QRLBoxSSH.h"
#include "QRLConflictCopies.h"
#include "QRLConstants.h"
#include "QRLEchoFilter.h"
#include "QRLEnumName.h"
#include "QRLError.h"
#include "QRLFileSyncBackups.h"
#include "QRLFileSyncCommand.h"
#include "QRLFileSyncFolders.h"
#include "QRLFileSyncLink.h"
#include "QRLFileSyncRemoteWatcher.h"
#include "QRLFileSyncRoot.h"
#include "QRLFileSyncTimer.h"
#include "QRLFileSyncWatcher.h"
#include "QRLFirstSyncProbe.h"
#include "QRLKernel.h"
#include "QRLLog.h"
#include "QRLMixPanel.h"
#include "QRLObserver.h"
#include "QRLSyncIgnores.h"
#include "QRLWakeMonitor.h"
#include "QRLWatchLimitNotice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <limits>

// The task's enums and those of its policies are one and the same.
static_assert(int(QRLFileSyncTask::State::Waiting) == int(QRLFileSyncStatus::State::Waiting) &&
              int(QRLFileSyncTask::State::Error) == int(QRLFileSyncStatus::State::Error) &&
              int(QRLFileSyncTask::State::Syncing) == int(QRLFileSyncStatus::State::Syncing) &&
              int(QRLFileSyncTask::State::Monitoring) == int(QRLFileSyncStatus::State::Monitoring));
// choose_first_sync() casts its choice to the probe's enum through int, so the values have to stay
// equal.
static_assert(
    int(QRLFileSyncTask::FirstSyncChoice::UseLocal) == int(QRLFirstSyncProbe::Choice::UseLocal) &&
    int(QRLFileSyncTask::FirstSyncChoice::UseBox) == int(QRLFirstSyncProbe::Choice::UseBox) &&
    int(QRLFileSyncTask::FirstSyncChoice::KeepBoth) == int(QRLFirstSyncProbe::Choice::KeepBoth));
// resolve_conflicts() casts in the same way; a value added to one enum needs its twin in the
// other.
static_assert(
    int(QRLFileSyncTask::ConflictChoice::KeepLocal) == int(QRLConflictCopies::Choice::KeepLocal) &&
    int(QRLFileSyncTask::ConflictChoice::KeepBox) == int(QRLConflictCopies::Choice::KeepBox) &&
    int(QRLFileSyncTask::ConflictChoice::KeepBoth) == int(QRLConflictCopies::Choice::KeepBoth));

namespace {

// Analytics events go out from the main thread.
void track(QRLAnalyticsEvent event, const QVariant &box_id)
{
    run_on_main([event, box_id] {
        QRLMixPanel::track(event, {{QStringLiteral("box_id"), box_id}});
    });
}

} // namespace

// The local path is worked out from the box once, here; set_file_sync() does not work it out
// again. A null file_sync is allowed and passes a null box on.
QRLFileSyncTask::QRLFileSyncTask(QRLBoxFileSync *file_sync, const Timing &timing)
    : m_file_sync(file_sync), m_timing(timing),
      m_local_path(QRLFileSyncFolders::local_path_of(file_sync ? file_sync->box() : nullptr)),
      m_link(std::make_shared<QRLFileSyncLink>(this)),
      m_connection(std::make_unique<QRLBoxConnection>(
          timing.ssh_liveness,
          timing.share_connection ? QRLBoxConnection::default_socket_path() : QString()))
{
    // Shared, because the filters given to the two watchers hold a reference of their own and must
    // not depend on the task's lifetime.
    m_echo = std::make_shared<QRLEchoFilter>(m_local_path);
    m_remote_watcher = std::make_unique<QRLFileSyncRemoteWatcher>(
        timing.ssh_liveness, timing.watch_latency, timing.watch_settle, timing.retry_delay);
    m_remote_watcher->set_echo_filter([echo = m_echo](const QString &path) {
        return echo->is_echo(QRLEchoFilter::Side::Box, path);
    });
    connect(m_remote_watcher.get(), &QRLFileSyncRemoteWatcher::changed, this,
            &QRLFileSyncTask::do_sync);
    connect(m_remote_watcher.get(), &QRLFileSyncRemoteWatcher::status_changed, this,
            &QRLFileSyncTask::box_watch_changed);
    // Once the master is up, the box's watcher can use its connection. watch_box() does nothing as
    // long as no run has reached the box.
    connect(m_connection.get(), &QRLBoxConnection::opened, this, &QRLFileSyncTask::watch_box);
    // One signal for everything the status holds.
    for (void (QRLFileSyncTask::*signal)() :
         {&QRLFileSyncTask::state_changed, &QRLFileSyncTask::last_error_message_changed,
          &QRLFileSyncTask::waiting_reason_changed, &QRLFileSyncTask::progress_changed,
          &QRLFileSyncTask::last_synced_at_changed,
          &QRLFileSyncTask::last_items_transferred_changed,
          &QRLFileSyncTask::conflict_copies_changed, &QRLFileSyncTask::ignored_count_changed,
          &QRLFileSyncTask::box_watch_changed})
        connect(this, signal, this, &QRLFileSyncTask::status_changed, Qt::DirectConnection);
    if (QRLWakeMonitor *monitor = QRLWakeMonitor::instance())
        connect(monitor, &QRLWakeMonitor::resumed, this, &QRLFileSyncTask::woke);
    // The static makes this happen once per process, at the first task built, since the
    // dependencies belong to the class and not to an object.
    static const bool declared = [] {
        dependent_property(&staticMetaObject, "state_description",
                           {QStringLiteral("state"), QStringLiteral("last_error_message"),
                            QStringLiteral("file_sync.enabled"), QStringLiteral("waiting_reason"),
                            QStringLiteral("items_done")});
        dependent_property(&staticMetaObject, "state_image", {QStringLiteral("state")});
        return true;
    }();
    Q_UNUSED(declared);
}

QRLFileSyncTask::~QRLFileSyncTask()
{
    // The link goes first: the callbacks of the folder watcher and the timer hold it, not the
    // task, and could otherwise still call in while the members below are taken down.
    m_link->detach();
    // Has to come before the resets, as it still uses the box's watcher, the folder watcher and
    // the timer. The class name is spelled out because virtual dispatch no longer reaches a
    // subclass in a destructor.
    QRLFileSyncTask::kill();
    m_remote_watcher.reset();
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

QString QRLFileSyncTask::state_name(State state)
{
    return qrl_enum_name(state);
}

// Takes only the small state mutex, so a reader does not wait for a start or stop that holds
// m_lock.
QRLFileSyncTask::State QRLFileSyncTask::state() const
{
    std::lock_guard<std::mutex> lock(m_state_mutex);
    return m_state;
}

void QRLFileSyncTask::set_state(State state)
{
    {
        // The lock ends before the signal: status_changed is connected directly, and a slot that
        // calls state() in the same thread would deadlock on this non-recursive mutex.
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

QRLFileSyncStatus QRLFileSyncTask::status() const
{
    QRLFileSyncStatus status;
    status.state = QRLFileSyncStatus::State(int(state()));
    status.enabled = m_file_sync && m_file_sync->enabled();
    status.error_message = last_error_message().toString();
    status.waiting_reason = m_waiting_reason;
    status.items_planned = m_items_planned;
    status.items_done = m_items_done;
    status.last_synced_at = m_last_synced_at;
    status.last_items_transferred = m_last_items_transferred;
    status.conflict_copies = int(m_conflict_copies.size());
    status.ignored = m_ignored_count;
    status.box_watched = box_watched();
    status.box_unwatched_reason = box_unwatched_reason();
    const QRLBox *b = box();
    // Without a box it counts as running, and without an app as connected, so a missing object is
    // not shown as a stopped box or a lost connection.
    status.box_running = !b || b->state() == QRLBox::STATE_RUNNING;
    const QRLAppInterface *app = qrl_app();
    status.connected = !app || app->connected();
    return status;
}

QString QRLFileSyncTask::state_description() const
{
    return status().description();
}

QString QRLFileSyncTask::state_image() const
{
    return status().image();
}

QString QRLFileSyncTask::syncing_text() const
{
    return status().syncing_text();
}

QString QRLFileSyncTask::status_line(const QDateTime &now) const
{
    return status().line(now);
}

// Output arrives in many chunks that leave the counts alone; the comparison keeps those from
// emitting a signal each.
void QRLFileSyncTask::set_progress(int planned, int done)
{
    if (planned == m_items_planned && done == m_items_done)
        return;
    m_items_planned = planned;
    m_items_done = done;
    Q_EMIT progress_changed();
}

void QRLFileSyncTask::count_ignored()
{
    // A walk of up to 20,000 entries: on the concurrent queue, so that a large tree does not hold
    // the main thread after every run; the count comes back to it.
    const QString root = m_local_path;
    // Root and rules are copied before the walk starts, so the worker thread reads no member of
    // the task. m_ignore_rules holds what the latest unison_arguments() call gathered.
    const QStringList rules = QStringList{QRLFileSyncCommand::ignore_list()} + m_ignore_rules;
    // Becomes null when the task is deleted during the walk. It is looked at only in the part
    // queued to the application's thread, not by the worker.
    const QPointer<QRLFileSyncTask> self(this);
    QThreadPool::globalInstance()->start([self, root, rules] {
        const int count = QRLSyncIgnores::count_ignored(root, rules);
        QMetaObject::invokeMethod(
            qApp,
            [self, count] {
                if (!self || count == self->m_ignored_count)
                    return;
                self->m_ignored_count = count;
                Q_EMIT self->ignored_count_changed();
            },
            Qt::QueuedConnection);
    });
}

QString QRLFileSyncTask::last_sync_text(const QDateTime &now) const
{
    return synced_ago_text(m_last_synced_at, now);
}

QString QRLFileSyncTask::synced_ago_text(const QDateTime &then, const QDateTime &now)
{
    return QRLFileSyncStatus::synced_ago_text(then, now);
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

QString QRLFileSyncTask::remote_path() const
{
    const QRLBox *b = box();
    return QRLFileSyncCommand::remote_path_of(b ? QVariant(b->host()) : QVariant(),
                                              b ? b->port() : QVariant());
}

// Keyed by the last part of the folder's path: for "/home/al/Quarlo/dev" the name passed on is
// "dev".
QString QRLFileSyncTask::backup_root() const
{
    return QRLFileSyncBackups::local_root(QFileInfo(m_local_path).fileName());
}

// Builds the command line for one run and, though const, also notes the ignore rules it used, for
// count_ignored(). A run with a bulk copy calls it twice: in prepare_run() for the rules alone,
// then in initialize_child_process() with the backup stamp.
QStringList QRLFileSyncTask::unison_arguments(bool ignore_archives, const Run &run,
                                              const QString &backup_stamp) const
{
    QRLFileSyncCommand command;
    command.local_path = m_local_path;
    command.remote_path = remote_path();
    command.ssh_options =
        QRLFileSyncCommand::ssh_options_for(m_timing.ssh_liveness, m_connection->client_options());
    // What the box's list and the folder's .gitignore files leave alone.
    const QRLSyncIgnores::Rules ignored = QRLSyncIgnores::for_folder(
        m_local_path, m_file_sync ? m_file_sync->ignores() : QStringList());
    command.ignore_rules = ignored.rules;
    m_ignore_rules = ignored.rules;
    m_untranslated_ignores = ignored.untranslated;
    command.run = run;
    command.ignore_archives = ignore_archives;
    command.backup_stamp = backup_stamp;
    return command.arguments();
}

// Sets up the folder, its watcher and the timer under the lock, and then asks for the first sync.
// The box's watcher comes later, after a run has reached the box.
void QRLFileSyncTask::start_monitoring()
{
    qrl_log(QStringLiteral("filesync: start_monitoring ") + box_name());
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_should_stop_monitoring = false;
        set_state(State::Monitoring);
        // The watcher needs the folder to exist; making it here leaves the first run to ignore
        // the archives as it would have.
        if (!QFileInfo::exists(m_local_path)) {
            // The folder is made just below, after which prepare_run() and
            // initialize_child_process() can no longer tell that it was missing. This flag carries
            // the fact to them.
            m_should_ignore_archives = true;
            QRLFileSyncFolders::make_root();
            QDir().mkpath(m_local_path);
        } else if (!m_last_synced_at.isValid() &&
                   !QDir(m_local_path)
                        .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            // Files here before any sync: a probe first tells whether the box holds others.
            m_queue.queue_first(Run{Run::Probe, QString(), QStringList(), false});
        }

        // The callbacks capture the link and not the task, so one that fires late still has a live
        // object to call.
        const std::shared_ptr<QRLFileSyncLink> link = m_link;
        const QVariant id = box_id();
        m_fsevent = std::make_unique<QRLFileSyncWatcher>(
            m_local_path, m_timing.watch_latency, m_timing.watch_settle,
            [link] { link->request(); },
            [link] { link->post([](QRLFileSyncTask *target) { target->report_watch_limit(); }); });
        // Set before the watcher starts, so that files a run writes here are not taken for the
        // user's changes and answered with another run.
        m_fsevent->set_echo_filter([echo = m_echo](const QString &path) {
            return echo->is_echo(QRLEchoFilter::Side::Here, path);
        });
        m_fsevent->start([id] { track(QRLAnalyticsEvent::FileSyncStartedMonitoring, id); });
        m_timer =
            std::make_unique<QRLFileSyncTimer>(m_timing.sync_interval, [link] { link->request(); });
        m_timer->start();
    }
    // Asked for after the lock is released and with watcher and timer running, so a change made
    // while the first run works is noticed too.
    do_sync();
}

// Does not end a unison run in progress. Such a run finishes by itself, and
// child_process_did_terminate() then calls this a second time, so each step here has to bear being
// repeated.
void QRLFileSyncTask::stop_monitoring()
{
    qrl_log(QStringLiteral("filesync: stop_monitoring ") + box_name());
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Read by launch_run() and child_process_did_terminate(), which then start no follow-up run.
    m_should_stop_monitoring = true;
    stop_fsevent();
    stop_timer();
    // Choices about deletions are made again once monitoring is back.
    m_queue.stop();
    m_held = {};
    // Idle has to be set before set_waiting(): that one turns a Waiting state into Monitoring, and
    // would leave a stopped task looking as if it were active.
    set_state(State::Idle);
    set_waiting(QString());
    // The connection belongs to the main thread; a run in progress ends on its own either way.
    m_link->post([](QRLFileSyncTask *target) {
        // Monitoring may have been started again before this posted step runs. The watcher and
        // connection then belong to the new session and are left alone.
        if (target->state() != State::Idle)
            return;
        target->m_remote_watcher->unwatch();
        target->m_connection->close();
    });
}

void QRLFileSyncTask::stop_fsevent()
{
    // The event goes out only if there was a watcher, so a repeated stop is not counted twice.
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
    m_link->request();
}

// The same request as do_sync(), but the caller gets the link's number for it, to match with
// covers_requests in a run's result.
quint64 QRLFileSyncTask::request_sync()
{
    return m_link->request();
}

void QRLFileSyncTask::sync_now()
{
    // Noted before the request, so the run that answers it already counts as asked for. report()
    // reads this when it announces a completed sync.
    m_queue.user_asked();
    do_sync();
}

// Entry for every run, be it a request, a retry, a wake or a follow-up. The queue is told the
// state and whether a run is busy. Busy includes m_launching, since between begin_run() and
// launch_run() there is no child process yet and a second run could otherwise be started beside
// the first.
void QRLFileSyncTask::start()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const State current = state();
    switch (m_queue.request(QRLFileSyncStatus::State(int(current)),
                            child_process() != nullptr || m_launching)) {
    case QRLFileSyncQueue::Step::None:
        return;
    case QRLFileSyncQueue::Step::Follow:
        qrl_log(QStringLiteral("filesync: to run once more ") + box_name());
        // Only Monitoring is changed here; an Error or Waiting state stays visible while the
        // request waits its turn.
        if (current == State::Monitoring)
            set_state(State::Syncing);
        return;
    case QRLFileSyncQueue::Step::Hold:
        // No run is begun while the question is open; choose_first_sync() makes a new request once
        // it is answered.
        qrl_log(QStringLiteral("filesync: the first sync waits for the user ") + box_name());
        return;
    case QRLFileSyncQueue::Step::Start:
        break;
    }
    // This check and the next return before m_queue.begin(), so a run the user has chosen is not
    // taken off the queue by a start that fails. A missing box is reported here too, with an empty
    // address.
    if (const QRLBox *b = box(); !b || !QRLBoxSSH::is_usable_host(b->host())) {
        // unison would hand the host to ssh on its own, where "-..." is an option.
        report_error(tr("The box's address \"%1\" is not a host name")
                         .arg(b ? b->host().left(100) : QString()));
        return;
    }
    if (const QString link = QRLFileSyncRoot::symbolic_link_in(QDir::homePath(), m_local_path);
        !link.isEmpty()) {
        // Its target's files would go to the box and the box's into the target. Synced again
        // once a folder is there instead: the watcher sees it.
        report_error(tr("%1 is a symbolic link (to %2); a linked folder is not synced")
                         .arg(link, QFileInfo(link).symLinkTarget()));
        return;
    }
    qrl_log(QStringLiteral("filesync: start ") + box_name());
    // From here on everything belonging to the previous run is reset. m_run_error must be empty,
    // or take_error() would pass over this run's first error.
    m_run_error.reset();
    m_report = QRLFileSyncReport();
    m_run = m_queue.begin();
    set_state(State::Syncing);
    set_last_error_message(QVariant());
    m_run_covers = m_link->requests(); // made before the run looks at the files
    // Paired with end_run(), which finish_run() calls, or launch_run() when the run is dropped
    // before unison starts.
    m_echo->begin_run();
    // These are positions in the report's lists of written paths, so they go back to zero together
    // with the fresh m_report.
    m_echo_fed_here = m_echo_fed_box = 0;
    m_copied_in_bulk = 0;
    begin_run();
}

void QRLFileSyncTask::begin_run()
{
    // Every run goes over the shared connection, the first one too: it waits for the master
    // (which records a new box's host key) rather than making its own handshake beside it. A
    // master that ended is replaced; when none can start, the run connects by itself.
    m_launching = true;
    // Identifies this launch to its late callbacks. If launch 4 is waiting and kill() raises the
    // counter to 5, the callback of launch 4 sees the difference and returns, even if a newer
    // launch has set m_launching again.
    const quint64 launch = ++m_launch;
    if (const QRLBox *b = box())
        m_connection->open(b->host(), b->port());
    m_connection->when_settled(this, m_timing.connection_wait, [this, launch] {
        if (launch != m_launch || !m_launching)
            return;
        watch_box();
        prepare_run();
    });
}

// Chooses between going straight to unison and copying in bulk first. The bulk copy is for a first
// sync over an open shared connection; either way launch_run() comes next and unison has the last
// word.
void QRLFileSyncTask::prepare_run()
{
    // The flag is only read here. initialize_child_process() makes the same test for the same run
    // and clears it, so clearing it here would lose it for unison.
    const bool ignore_archives = m_should_ignore_archives || !QFileInfo::exists(m_local_path);
    const bool whole =
        (m_run.kind == Run::Sync || m_run.kind == Run::Probe) && m_run.paths.isEmpty();
    // Once synced, only a run that ignores unison's records is a first sync again.
    // The copy goes over the shared connection, or not at all.
    if (!m_timing.bulk_first_copy || !whole || state() != State::Syncing ||
        (m_last_synced_at.isValid() && !ignore_archives) || !m_connection->is_open()) {
        // A state that is no longer Syncing goes this way too: launch_run() clears m_launching and
        // closes the echo filter's run, which a plain return would leave open.
        launch_run();
        return;
    }
    QRLBulkCopyRun::Params params;
    params.local_root = m_local_path;
    if (const QRLBox *b = box()) {
        params.host = b->host();
        params.port = b->port();
    }
    params.ssh_options = QRLBoxSSH::liveness_options(m_timing.ssh_liveness)
                         << QRLBoxSSH::identity_options() << m_connection->client_options();
    // Exactly what this run's unison would leave alone.
    const QStringList arguments = unison_arguments(ignore_archives, m_run);
    // Each rule is the argument after its "-ignore": the pair "-ignore", "Name *.o" yields "Name
    // *.o". The bound i + 1 keeps a last argument without a successor from being read past the
    // end.
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("-ignore"))
            params.ignore_rules << arguments.at(i + 1);
    }
    // It counts as a first sync when unison's records are to be ignored or when there are none for
    // this folder.
    params.first_sync = ignore_archives || !QRLBulkCopy::has_archive(
                                               QRLFileSyncFolders::unison_folder(), m_local_path);
    m_bulk = std::make_unique<QRLBulkCopyRun>(params);
    // The signal gives done before planned and set_progress() takes them the other way round.
    connect(m_bulk.get(), &QRLBulkCopyRun::progress, this,
            [this](int done, int planned) { set_progress(planned, done); });
    // Queued: the copy is gone by the time its end is acted on.
    connect(
        m_bulk.get(), &QRLBulkCopyRun::finished, this,
        [this, launch = m_launch](const QRLBulkCopyRun::Result &result) {
            // A finish signal may still be in the event queue when kill() drops the copy. The
            // launch number keeps it from starting unison for a run that was given up.
            if (launch == m_launch && m_launching)
                bulk_finished(result);
        },
        Qt::QueuedConnection);
    m_bulk->start();
}

// Unison follows whatever the copy came to; the outcome only changes which kind of run it makes
// and which count is reported.
void QRLFileSyncTask::bulk_finished(const QRLBulkCopyRun::Result &result)
{
    // The result is the queued signal's own copy, so it stays valid after the object that sent it
    // is gone.
    m_bulk.reset();
    using Outcome = QRLBulkCopyRun::Outcome;
    qrl_log(QStringLiteral("filesync: ") + box_name() + QStringLiteral(": ") +
            result.text(m_items_done));
    // An empty box holds nothing a probe could find on both sides.
    if (m_run.kind == Run::Probe && result.box_empty.value_or(false) &&
        result.outcome != Outcome::Refused)
        m_run = Run();
    if (result.outcome == Outcome::Copied) {
        // Added later to unison's own count, so that a sync of 500 files copied in bulk and 3 sent
        // by unison is reported as 503.
        m_copied_in_bulk = result.items;
        // The folder's watcher sees these files arrive as well; listing them keeps the copy from
        // looking like local edits.
        m_echo->add_written(QRLEchoFilter::Side::Here, result.moved_here);
        // What differs now changed on the copy's source since it was read: the source wins,
        // and the other side's version is kept as a conflict copy.
        if (result.direction == QRLBulkCopy::Direction::ToBox)
            m_run = Run{Run::FirstSync, m_local_path, QStringList(), false, true};
    }
    // The copy's counts are cleared so they do not stand as unison's progress until its plan
    // arrives.
    set_progress(0, 0);
    launch_run();
}

// Ends the launching phase, in which monitoring may have been stopped. The state decides: Syncing
// starts the child process, anything else drops the run.
void QRLFileSyncTask::launch_run()
{
    m_launching = false;
    if (state() == State::Syncing) {
        QRLTask::start();
        return;
    }
    // Monitoring stopped meanwhile: nothing was started.
    m_echo->end_run(QRLEchoFilter::Clock::now());
    set_progress(0, 0);
    // A request made during the wait was told to follow this run. As this run does not happen, it
    // is started here, unless monitoring is to stay off.
    if (!m_should_stop_monitoring && m_queue.follows())
        start();
}

// After sleep a run may hang on a dead connection, so it is ended and a fresh one begun.
// QRLTask::kill() is called rather than this class's kill(), which would stop monitoring as well.
void QRLFileSyncTask::woke()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const State current = state();
    if (current == State::Idle)
        return;
    qrl_log(QStringLiteral("filesync: woke, syncing again ") + box_name());
    if (child_process()) {
        // Killed mid-run, unison leaves every file as it was or complete; the new run finishes.
        QRLTask::kill();
        if (current == State::Syncing)
            set_state(State::Monitoring);
    }
    m_connection->close(); // its link most likely died with the old network
    // Called with m_lock held; start() takes it again, which works because the mutex is recursive.
    start();
}

void QRLFileSyncTask::stop()
{
    m_queue.cancel_retry();
    QRLTask::stop();
}

// Ends everything the task has going, from the front of a run to its back: the pending retry, the
// bulk copy, the launch, the child process, the box's watcher, the connection and at last
// monitoring itself.
void QRLFileSyncTask::kill()
{
    m_queue.cancel_retry();
    m_bulk.reset();
    m_launching = false;
    // Makes callbacks of the abandoned launch stale, both the wait for the connection and a queued
    // end of the bulk copy.
    ++m_launch;
    QRLTask::kill();
    if (m_remote_watcher)
        m_remote_watcher->unwatch();
    m_connection->close();
    stop_monitoring();
}

void QRLFileSyncTask::open_connection()
{
    // While the master is still coming up nothing is watched yet; its opened signal then calls
    // watch_box().
    if (const QRLBox *b = box())
        m_connection->open(b->host(), b->port());
    // Without sharing, or when the master listens already, the watcher needs no wait.
    if (!m_connection->opening())
        watch_box();
}

// Called from several places, in any order: before each run, when the connection opens and after a
// completed sync. It takes effect only with a box, while not Idle, and once record_run() has noted
// that the box was reached.
void QRLFileSyncTask::watch_box()
{
    const QRLBox *b = box();
    if (!b || !m_box_reached || state() == State::Idle)
        return;
    m_remote_watcher->watch(b->host(), b->port(), m_connection->client_options(),
                            unwatched_names());
}

QStringList QRLFileSyncTask::unwatched_names() const
{
    return QRLFileSyncCommand::ALWAYS_IGNORED +
           (m_file_sync ? m_file_sync->ignores() : QStringList());
}

bool QRLFileSyncTask::box_watched() const
{
    // The watcher is null once the destructor has reset it; the status can be asked for even then.
    return m_remote_watcher &&
           m_remote_watcher->status() == QRLFileSyncRemoteWatcher::Status::Watching;
}

QString QRLFileSyncTask::box_unwatched_reason() const
{
    return m_remote_watcher ? m_remote_watcher->unavailable_reason() : QString();
}

void QRLFileSyncTask::restart()
{
    throw QRLError{NOT_SUPPORTED_ERROR_DOMAIN, 0,
                   QStringLiteral("A file sync task cannot be restarted.")};
}

std::unique_ptr<QRLChildProcess> QRLFileSyncTask::initialize_child_process()
{
    QRLFileSyncFolders::make_root();
    // Has to be worked out before mkpath() below creates the folder, after which the folder would
    // always seem to have been there.
    const bool ignore_archives = m_should_ignore_archives || !QFileInfo::exists(m_local_path);
    // Good for one run only. Another archive error sets it again through take_error().
    m_should_ignore_archives = false;
    // What the run deletes or overwrites on either side is kept (a probe changes nothing).
    // unison makes the run's folder, not its parent; where that cannot be made, unison could
    // replace nothing here, so the run keeps nothing rather than fail at every change.
    QString stamp;
    if (m_run.kind != Run::Probe) {
        if (QDir().mkpath(backup_root()))
            stamp = QRLFileSyncBackups::stamp(QDateTime::currentDateTimeUtc());
        else
            qCWarning(lcTasks) << "cannot create" << backup_root() << "; nothing is kept";
    }
    // Ends up in the run's result; it is empty for a probe and when the backup folder could not be
    // made.
    m_backup_run = stamp;
    const QStringList arguments = unison_arguments(ignore_archives, m_run, stamp);
    QDir().mkpath(m_local_path);
    QRLFileSyncFolders::make_unison_folder();
    qrl_log("filesync: running child process");
    auto child =
        std::make_unique<QRLChildProcess>(QRLBoxSSH::executable(EXECUTABLE_NAME), arguments);
    // Set only with a stamp, matching the arguments above, which were given the same one.
    if (!stamp.isEmpty())
        child->set_environment({QRLFileSyncBackups::local_environment(backup_root(), stamp)});
    return child;
}

void QRLFileSyncTask::child_process_did_write_to_stdout(const QString &text)
{
    process_output(text);
}

void QRLFileSyncTask::child_process_did_write_to_stderr(const QString &text)
{
    process_output(text);
}

// Handles the output while unison is still running: errors and a completed sync are announced from
// here, and finish_run() covers what only the end can tell.
void QRLFileSyncTask::process_output(const QString &chunk)
{
    qrl_log(chunk);
    // Both are noted before the chunk is read, so error and summary are each acted on in the chunk
    // that brings them and not again in later ones.
    const bool had_error = m_report.error().has_value();
    const bool had_summary = m_report.transferred().has_value();
    m_report.read(chunk);
    // Done for each chunk rather than at the end, because the watchers can notice a written file
    // while the run is still going.
    feed_echo_filter();
    set_progress(m_report.items_planned(), m_report.items_done());
    // After an error or a stop, further output still fills the report and the progress but
    // announces nothing.
    if (state() != State::Syncing)
        return;

    if (!had_error)
        take_error();
    // A run that left items out is no completed sync: its end reports them as its error.
    if (!had_summary && m_report.transferred() && m_report.unsynced().value_or(0) == 0 &&
        m_run.kind != Run::Probe) {
        report(QRLUserEvent::Kind::SyncCompleted, QString(),
               *m_report.transferred() + m_copied_in_bulk);
        track(QRLAnalyticsEvent::FileSyncPerformed, box_id());
    }
}

// Reports the run's first error and schedules the retry. It acts once per run: m_run_error is then
// set, and report_error() moves the state away from Syncing.
void QRLFileSyncTask::take_error()
{
    if (!m_report.error() || m_run_error || state() != State::Syncing)
        return;
    m_run_error = m_report.error();
    // Decided before the retry is scheduled, so that the retry is the run that ignores the
    // archives.
    if (m_report.archive_error()) {
        qrl_log("file sync: should ignore archives");
        m_should_ignore_archives = true;
    }
    report_error(*m_run_error);
    schedule_retry();
}

// The timer itself is never cancelled. stop() and kill() withdraw the retry from the queue
// instead, and the timer then finds nothing to take. With the task as context object, a deleted
// task gets no call at all.
void QRLFileSyncTask::schedule_retry()
{
    qrl_log("scheduling retry for file sync");
    m_queue.schedule_retry();
    QTimer::singleShot(m_timing.retry_delay, this, [this] {
        if (!m_queue.take_retry())
            return;
        qrl_log("retrying file sync...");
        start();
    });
}

void QRLFileSyncTask::child_process_did_terminate(int status)
{
    qrl_log(QStringLiteral("filesync: child process did terminate ") + box_name());
    QRLTask::child_process_did_terminate(status);
    // Comes before the state and the queue are looked at: it may set Error or Waiting and may
    // queue a run that has to start right now.
    finish_run(status);
    if (!m_should_stop_monitoring) {
        // Error and Waiting outlast the run; only a state still at Syncing goes back to
        // Monitoring.
        if (state() == State::Syncing)
            set_state(State::Monitoring);
        if (m_queue.follows())
            start();
    } else {
        // Completes a stop made during the run: what finish_run() has just queued or set is
        // cleared and the state is Idle again.
        stop_monitoring();
    }
}

void QRLFileSyncTask::feed_echo_filter()
{
    const QStringList &here = m_report.written_here();
    const QStringList &box = m_report.written_to_box();
    // The report's lists grow during a run, and only the new tail is passed on: with 3 paths fed
    // and 5 listed, mid(3) gives the last two.
    if (m_echo_fed_here < here.size())
        m_echo->add_written(QRLEchoFilter::Side::Here, here.mid(m_echo_fed_here));
    if (m_echo_fed_box < box.size())
        m_echo->add_written(QRLEchoFilter::Side::Box, box.mid(m_echo_fed_box));
    m_echo_fed_here = here.size();
    m_echo_fed_box = box.size();
}

// Settles a run in a fixed order: the rest of the output is read, the outcome classified,
// deletions or probe reviewed, errors and retry handled, the sync recorded and the result sent out
// last.
void QRLFileSyncTask::finish_run(int status)
{
    // Noted before finish(), which may read an error from an unfinished last line. Only then is
    // take_error() still to be called below.
    const bool had_error = m_report.error().has_value();
    m_report.finish();
    feed_echo_filter();
    // True when something changed while the run was under way. Unison may have looked at that file
    // too early, so another sync is asked for.
    if (m_echo->end_run(QRLEchoFilter::Clock::now())) {
        qrl_log(QStringLiteral("filesync: changed during the run, syncing again ") + box_name());
        do_sync();
    }
    if (!had_error)
        take_error(); // on the last line, which had no newline
    set_progress(0, 0);
    QRLFileSyncOutcome::Inputs inputs = QRLFileSyncOutcome::inputs_of(m_report);
    inputs.run = m_run.kind;
    inputs.status = status;
    inputs.launch_failed = status == QRLChildProcess::LAUNCH_FAILED_STATUS;
    // False when an error was already reported or monitoring stopped during the run, which the
    // classification has to know.
    inputs.syncing = state() == State::Syncing;
    inputs.error = m_run_error;
    const QRLFileSyncOutcome outcome = QRLFileSyncOutcome::classify(inputs);

    // Built from the report before the reviews; the deletions field says Nothing until
    // review_deletions() has decided.
    QRLFileSyncRunResult result{m_run,
                                status,
                                outcome,
                                m_report.transferred().value_or(0),
                                m_report.conflicts(),
                                m_report.failures(),
                                QRLDeletionReview::Action::Nothing,
                                m_run_covers,
                                m_backup_run};
    if (outcome.requeue)
        m_queue.queue_first(m_run); // the user's choice is made again by the retry
    if (outcome.review) {
        if (m_run.kind == Run::Probe)
            review_probe();
        else
            result.deletions = review_deletions();
    }
    if (outcome.kind == QRLFileSyncOutcome::Kind::RetryQuietly)
        qrl_log(QStringLiteral("filesync: files changed during the run, syncing again ") +
                box_name());
    if (outcome.new_error)
        report_error(outcome.message);
    if (outcome.retry)
        schedule_retry();
    // After a bulk copy, unison found nothing left to do: the copy is the sync's news.
    if (m_copied_in_bulk > 0 && outcome.synced && !m_report.transferred()) {
        // Here unison gave no summary, so process_output() announced nothing; without this a first
        // sync done wholly by the bulk copy would go unmentioned.
        report(QRLUserEvent::Kind::SyncCompleted, QString(), m_copied_in_bulk);
        track(QRLAnalyticsEvent::FileSyncPerformed, box_id());
    }
    // A probe carries nothing over, so it must not count as a sync or move the time of the last
    // one.
    if (m_run.kind != Run::Probe)
        record_run(outcome);
    // Cleared only now, as both the announcement above and record_run() still add it in.
    m_copied_in_bulk = 0;
    // Emitted last, so that whoever receives it finds state, counts and conflict copies already up
    // to date.
    Q_EMIT run_finished(result);
}

// Updates what the status shows after a run. The time and count also move when only deletions were
// held back; the box's watch, the folder counts and the all-clear need a run that synced
// completely.
void QRLFileSyncTask::record_run(const QRLFileSyncOutcome &outcome)
{
    // A run that ended with deletions held back synced all the rest: "Synced ... ago" goes on
    // while they wait. The count is that of the last such run that moved anything: the run
    // the previous one's own writes here bring about finds nothing to do.
    const bool rest_synced =
        outcome.synced || (outcome.kind == QRLFileSyncOutcome::Kind::Ended &&
                           !m_report.deletions().isEmpty() && !m_report.emptied());
    const qint64 transferred = m_report.transferred().value_or(0) + m_copied_in_bulk;
    if (rest_synced && transferred > 0) {
        // Counted in 64 bits but kept as an int: a larger sum is cut to the greatest int instead
        // of wrapping to a negative number.
        m_last_items_transferred =
            int(std::min<qint64>(transferred, std::numeric_limits<int>::max()));
        Q_EMIT last_items_transferred_changed();
    }
    if (rest_synced) {
        m_last_synced_at = QDateTime::currentDateTime();
        Q_EMIT last_synced_at_changed();
    }
    if (outcome.synced) {
        // Set before open_connection(), which may call watch_box() at once and would be turned
        // away without it.
        m_box_reached = true;
        // A run that outlived stop_monitoring() must not open the connection again.
        if (state() != State::Idle)
            open_connection();
        report(QRLUserEvent::Kind::SyncCleared);
        if (m_run.kind == Run::Sync)
            count_ignored();
        // Taken while both sides agree. review_deletions() needs these numbers later, when a
        // folder deleted here can no longer be counted.
        m_folder_counts = QRLDeletionReview::count_folders(m_local_path);
    }
    // Named this computer's copies right after the run (QRLConflictCopies).
    const QStringList copies = QRLConflictCopies::collect(
        m_local_path, m_conflict_copies, m_report.conflicts(), QDateTime::currentDateTime());
    if (copies != m_conflict_copies) {
        QStringList made = copies;
        // Leaves the copies that were not known before: with "a" known and "a", "b" found, "b"
        // remains. It has to run before m_conflict_copies is replaced.
        made.removeIf([this](const QString &copy) { return m_conflict_copies.contains(copy); });
        m_conflict_copies = copies;
        Q_EMIT conflict_copies_changed();
        if (!made.isEmpty()) {
            // One event for all new copies: it carries their number and names the original of the
            // first.
            QRLUserEvent event{QRLUserEvent::Kind::ConflictCopiesMade, box_name(), {}, made.size()};
            event.file = QDir(m_local_path).relativeFilePath(conflict_original(made.first()));
            if (QRLAppInterface *app = qrl_app())
                app->report(event);
        }
    }
}

// Decides about the deletions a plain run held back: nothing to do, delete them in a run that
// follows at once, or wait for the user. Runs of other kinds are not reviewed, as they act on a
// decision already made.
QRLDeletionReview::Action QRLFileSyncTask::review_deletions()
{
    if (m_run.kind != Run::Sync)
        return QRLDeletionReview::Action::Nothing;
    QRLDeletionReview::Inputs inputs;
    inputs.emptied = m_report.emptied();
    // Tells which side was emptied: if the folder here still has entries, it was the box. Hidden
    // files count as content.
    inputs.local_empty =
        inputs.emptied &&
        QDir(m_local_path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (!inputs.emptied)
        inputs.items = QRLDeletionReview::items_for(m_local_path, m_report.deletions(),
                                                    m_report.folders(), m_folder_counts);
    inputs.threshold = m_timing.deletion_threshold;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The tree is walked only when there are deletions to weigh. -1 stands for a count that could
    // not be found.
    if (!inputs.emptied && !inputs.items.isEmpty())
        inputs.local_files = QRLDeletionReview::count_folders(m_local_path).value(QString(), -1);
    // What was deleted a short while ago is weighed together with this run's items, so deletions
    // spread over several runs are seen as a whole.
    inputs.recent_files = m_deletion_window.files_since(now);
    const QRLDeletionReview::Decision decision = QRLDeletionReview::decide(inputs);
    switch (decision.action) {
    case QRLDeletionReview::Action::Nothing:
        m_held = {};
        set_waiting(QString());
        break;
    case QRLDeletionReview::Action::Delete:
        m_held = {};
        set_waiting(QString());
        // The run is queued and marked to follow, and child_process_did_terminate() starts it
        // right after this review, without waiting for a new request.
        m_queue.queue(decision.run);
        m_queue.follow();
        m_deletion_window.add(now, decision.files);
        break;
    case QRLDeletionReview::Action::Wait:
        // Kept until the user decides: go_ahead() and restore() build their runs from it.
        m_held = decision.held;
        // Set before the reason, so that the report sent by set_waiting() finds the task already
        // Waiting.
        set_state(State::Waiting);
        set_waiting(decision.reason);
        break;
    }
    return decision.action;
}

// A reason makes the task wait and tells the user, even when the same reason comes again. An empty
// one ends the wait: it reports the choice as made if there was one to make, and takes the state
// from Waiting to Monitoring.
void QRLFileSyncTask::set_waiting(const QString &reason)
{
    // Read before the reason is replaced, since afterwards there is no telling whether a wait has
    // just ended.
    const bool waited = !m_waiting_reason.isEmpty();
    if (reason != m_waiting_reason) {
        m_waiting_reason = reason;
        Q_EMIT waiting_reason_changed();
    }
    if (!reason.isEmpty()) {
        report(QRLUserEvent::Kind::SyncWaiting, reason);
        return;
    }
    if (waited)
        report(QRLUserEvent::Kind::SyncChoiceMade);
    if (state() == State::Waiting)
        set_state(State::Monitoring);
}

void QRLFileSyncTask::choose_first_sync(FirstSyncChoice choice)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // An answer that comes twice, or after monitoring was stopped and the question dropped, has no
    // effect.
    if (!m_queue.choice_pending())
        return;
    qrl_log(QStringLiteral("filesync: first sync as chosen ") + box_name());
    // Cleared before the request below, which start() would otherwise hold back as still
    // unanswered.
    m_queue.set_choice_pending(false);
    m_queue.queue_first(QRLFirstSyncProbe::run_for(QRLFirstSyncProbe::Choice(int(choice)),
                                                   m_local_path, remote_path()));
    set_waiting(QString());
    do_sync();
}

// Turns a probe's findings into either a sync that follows at once or a question to the user. In
// the second case start() holds further requests until choose_first_sync() is called.
void QRLFileSyncTask::review_probe()
{
    const QRLFileSyncReport::Differences found = m_report.differences();
    qrl_log(QStringLiteral("filesync: probe: %1 here only, %2 in the box only, %3 on both sides")
                .arg(found.here_only)
                .arg(found.box_only)
                .arg(found.both));
    const QRLFirstSyncProbe::Decision decision =
        QRLFirstSyncProbe::decide({found, m_report.no_archives(), m_queue.choice_pending()});
    m_queue.set_choice_pending(decision.ask);
    if (!decision.ask) {
        m_queue.follow();
        return;
    }
    set_state(State::Waiting);
    set_waiting(decision.reason);
}

void QRLFileSyncTask::go_ahead()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Refused when nothing waits, and also when the wait is for the first sync's choice, which is
    // not about deletions and has its own method.
    if (m_waiting_reason.isEmpty() || m_queue.choice_pending())
        return;
    qrl_log(QStringLiteral("filesync: deleting what waited ") + box_name());
    // The run is made from m_held, so this has to come before m_held is emptied.
    m_queue.queue(m_held.delete_run());
    m_deletion_window.clear(); // the user's choice: what came before is no accident either
    m_held = {};
    set_waiting(QString());
    do_sync();
}

void QRLFileSyncTask::restore()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_waiting_reason.isEmpty() || m_queue.choice_pending())
        return;
    qrl_log(QStringLiteral("filesync: restoring what waited ") + box_name());
    // Both roots are passed because a restoring run names the side it copies from; one choice can
    // lead to several runs.
    m_queue.queue(m_held.restore_runs(m_local_path, remote_path()));
    m_held = {};
    set_waiting(QString());
    do_sync();
}

QString QRLFileSyncTask::conflict_original(const QString &copy)
{
    return QRLConflictCopies::original_of(copy);
}

bool QRLFileSyncTask::resolve_conflicts(const QStringList &copies, ConflictChoice choice)
{
    const QRLConflictCopies::Resolved resolved = QRLConflictCopies::resolve(
        m_conflict_copies, copies, QRLConflictCopies::Choice(int(choice)));
    if (resolved.listed != m_conflict_copies) {
        m_conflict_copies = resolved.listed;
        Q_EMIT conflict_copies_changed();
    }
    // Keeping both asks for no run; choosing a side does, so that the result reaches the box.
    if (choice != ConflictChoice::KeepBoth)
        do_sync();
    return resolved.all;
}

void QRLFileSyncTask::set_error(const QString &message)
{
    // Both at once: an observer woken by either change sees the state with its message.
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_state = State::Error;
        m_last_error_message = message;
    }
    Q_EMIT state_changed();
    Q_EMIT last_error_message_changed();
}

// Replaces unison's bare message about the lost connection when the key needs a passphrase. The
// match is on the whole text, so every other error passes unchanged.
void QRLFileSyncTask::report_error(const QString &reported)
{
    // unison says only that its ssh ended; when the key cannot log in unattended the tunnels'
    // words say why and what to do.
    const QString message = reported == QLatin1String("Lost connection with the server") &&
                                    QRLBoxSSH::key_needs_passphrase()
                                ? QRLBoxSSH::passphrase_needed_message()
                                : reported;
    // Set before the report goes out, so that whoever gets the report can already read the error
    // from the status.
    set_error(message);
    // At every retry too: the notifier tells the user once per new message.
    report(QRLUserEvent::Kind::SyncFailed, message);
}

void QRLFileSyncTask::report(QRLUserEvent::Kind kind, const QString &reason, qint64 items) const
{
    QRLUserEvent event{kind, box_name(), reason, items};
    // A completed run the user asked for is news of its own.
    event.requested = kind == QRLUserEvent::Kind::SyncCompleted && m_queue.run_requested();
    if (QRLAppInterface *app = qrl_app())
        app->report(event);
}

void QRLFileSyncTask::report_watch_limit()
{
    if (m_watch_limit_reached)
        return;
    // Set before the signal and the report, and not reset here, so the user hears of the limit
    // once however often the watcher runs into it.
    m_watch_limit_reached = true;
    Q_EMIT watch_limit_reached_changed();
    if (QRLAppInterface *app = qrl_app())
        app->report(
            QRLWatchLimitNotice::event_for(box_name(), m_local_path, sync_interval_minutes()));
}
