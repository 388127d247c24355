#pragma once

#include "QRLBoxSSH.h"
#include "QRLBulkCopyRun.h"
#include "QRLDeletionReview.h"
#include "QRLFileSyncQueue.h"
#include "QRLFileSyncReport.h"
#include "QRLFileSyncRun.h"
#include "QRLFileSyncRunResult.h"
#include "QRLFileSyncStatus.h"
#include "QRLFileSyncTiming.h"
#include "QRLTask.h"
#include "QRLUserEvent.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <chrono>
#include <memory>
#include <mutex>

class QRLBox;
class QRLBoxConnection;
class QRLBoxFileSync;
class QRLEchoFilter;
class QRLFileSyncLink;
class QRLFileSyncRemoteWatcher;
class QRLFileSyncTimer;
class QRLFileSyncWatcher;
Q_MOC_INCLUDE("QRLBoxFileSync.h")

// Keeps the box's folder in ~/Quarlo (named after the box, its own for as long as the box
// exists: QRLFileSyncFolders) and the box's ~/workspace in two-way sync by running unison in batch
// mode over ssh, one run at a time. A run is requested when monitoring starts, when files change
// in the local folder (a watcher thread), every sync interval (a timer thread, for changes made
// on the box), on do_sync (the box menu's "Sync now") and once, 10 s after a run that reported an
// error. Requests during a run fold into one further run. What a run writes itself (unison's
// files on the other side, reported back by that side's watcher) starts no run: the watchers'
// events during a run are judged against its plan when it ends (QRLEchoFilter).
//
// Conflicts are resolved in favour of the box (-prefer), and the local version is kept next to
// the file as a conflict copy (-copyonconflict) that stays on this computer
// (QRLConflictCopies): no edit is lost.
//
// Deletions: a run deletes nothing (-nodeletion on both sides); it lists what it would delete.
// They are then deleted by a run right after it, limited to those paths, unless they look like
// an accident (QRLDeletionReview: more than deletion_threshold files within an hour, more than
// half of the tree, or one side emptied while the other is not, which unison refuses itself:
// -confirmbigdel); then the task waits (State::Waiting, the reason in waiting_reason) until the
// user chooses: go_ahead() deletes them, restore() copies them back from the other side. Other
// changes go on syncing meanwhile. Whatever a run deletes or overwrites, on either side, is kept
// for a while (QRLFileSyncBackups, through unison's -backup; the box's configuration lists and puts
// back).
//
// Runs:
//   - Only the current unison's end counts. A run that is still ending when a new one is asked
//     for (an error line was printed and the run goes on, or monitoring was switched off and on
//     again) is waited for: the new run starts when it ends, so two unisons never work on the
//     same folder at once and no run is left unsupervised.
//   - A unison killed mid-run leaves both replicas as they were or complete (unison copies to a
//     temporary file and renames it); the next run finishes the work.
//
// Runs share one SSH connection to the box (QRLBoxConnection), opened once a run has reached
// the box (so the first run records the box's host key alone) and closed when monitoring stops;
// a run while it is down connects by itself.
//
// A box that stops answering ends the run through ssh's alive probes and connect timeout (then
// it is an error, tried again), and a run is started afresh when the machine wakes or the
// network comes back. A box whose host would reach ssh as an option is refused.
//
// The task is the lifecycle: monitoring, the run queue and retries, one child at a time. What a
// run's output means and what follows from it are decided by the policies beside it
// (QRLFileSyncReport, QRLFileSyncOutcome, QRLDeletionReview, QRLFirstSyncProbe,
// QRLConflictCopies); viewers follow status() through status_changed, and each run's end comes
// as run_finished.
//
// Threads: start, process_output and the child's events run on the main thread; do_sync may be
// called from any thread; start_monitoring and stop_monitoring from the thread that changed the
// configuration's inputs. The task's lock serialises start against stop_monitoring.
class QRLFileSyncTask : public QRLTask
{
    Q_OBJECT
    Q_PROPERTY(
        QRLBoxFileSync *file_sync READ file_sync WRITE set_file_sync NOTIFY file_sync_changed)
    Q_PROPERTY(State state READ state WRITE set_state NOTIFY state_changed)
    // Message of the last failed run, or none.
    Q_PROPERTY(QVariant last_error_message READ last_error_message WRITE set_last_error_message
                   NOTIFY last_error_message_changed)
    Q_PROPERTY(QString local_path READ local_path CONSTANT)
    // Derived: "State: Monitoring", "State: Error! <message>", ...
    Q_PROPERTY(QString state_description READ state_description)
    // Derived: "state-green" (monitoring), "state-yellow" (syncing), "state-red" (error),
    // "state-gray" (idle).
    Q_PROPERTY(QString state_image READ state_image)
    // What the user sees of the sync: when the last run succeeded (invalid: not yet), how many
    // items the last completed run that moved any moved, and the conflict copies made (absolute
    // paths, the ones that still exist).
    Q_PROPERTY(QDateTime last_synced_at READ last_synced_at NOTIFY last_synced_at_changed)
    Q_PROPERTY(int last_items_transferred READ last_items_transferred NOTIFY
                   last_items_transferred_changed)
    Q_PROPERTY(QStringList conflict_copies READ conflict_copies NOTIFY conflict_copies_changed)
    // Why deletions wait for the user (State::Waiting), or empty.
    Q_PROPERTY(QString waiting_reason READ waiting_reason NOTIFY waiting_reason_changed)
    // True once the system refused to watch the whole tree (too few inotify watches); changes
    // are then still picked up by the timer and on demand.
    Q_PROPERTY(bool watch_limit_reached READ watch_limit_reached NOTIFY watch_limit_reached_changed)
    // Whether changes made in the box arrive by themselves (the box's watcher runs), and why
    // not: empty while they do or while nothing is watched yet.
    Q_PROPERTY(bool box_watched READ box_watched NOTIFY box_watch_changed)
    Q_PROPERTY(QString box_unwatched_reason READ box_unwatched_reason NOTIFY box_watch_changed)
    // The current run's progress: the items its plan lists and those finished (none between
    // runs).
    Q_PROPERTY(int items_planned READ items_planned NOTIFY progress_changed)
    Q_PROPERTY(int items_done READ items_done NOTIFY progress_changed)
    // Entries of the local folder that the ignore rules leave alone, as of the last run (an
    // ignored folder counts once).
    Q_PROPERTY(int ignored_count READ ignored_count NOTIFY ignored_count_changed)

public:
    enum class State {
        Idle,
        Monitoring,
        Syncing,
        Error,
        // Deletions wait for the user's choice (go_ahead, restore); monitoring goes on.
        Waiting,
    };
    Q_ENUM(State)
    // The state's word where a program reads it ("idle", "monitoring", "syncing", "error",
    // "waiting").
    static QString state_name(State state);

    // Domain of the QRLError that restart() throws.
    static inline const QString NOT_SUPPORTED_ERROR_DOMAIN = QStringLiteral("NotSupportedError");
    // The launcher in the resources directory.
    static inline const QString EXECUTABLE_NAME = QStringLiteral("quarlo-unison");

    using Timing = QRLFileSyncTiming;

    explicit QRLFileSyncTask(QRLBoxFileSync *file_sync, const Timing &timing = Timing());
    ~QRLFileSyncTask() override;

    QRLBoxFileSync *file_sync() const;
    void set_file_sync(QRLBoxFileSync *file_sync);
    State state() const;
    void set_state(State state);
    QVariant last_error_message() const;
    void set_last_error_message(const QVariant &message);
    QString local_path() const { return m_local_path; }
    QString state_description() const;
    QString state_image() const;
    QDateTime last_synced_at() const { return m_last_synced_at; }
    int last_items_transferred() const { return m_last_items_transferred; }
    QStringList conflict_copies() const { return m_conflict_copies; }
    bool watch_limit_reached() const { return m_watch_limit_reached; }
    QString waiting_reason() const { return m_waiting_reason; }
    int items_planned() const { return m_items_planned; }
    int items_done() const { return m_items_done; }
    int ignored_count() const { return m_ignored_count; }
    // The sync at a glance, for the box's menu (status().line): "Watching · Synced 2 minutes
    // ago · 1 conflict copy · 3 ignored", "Syncing 12 of 480…", "Paused: the box is not
    // running", "Sync failed: <message>", "Waiting for you: <reason>".
    QString status_line(const QDateTime &now = QDateTime::currentDateTime()) const;
    // "Syncing 12 of 480" for a run of at least LONG_RUN_ITEMS items, else "Syncing".
    QString syncing_text() const;
    static constexpr int LONG_RUN_ITEMS = QRLFileSyncStatus::LONG_RUN_ITEMS;
    // The sync at a glance, the value the texts above are made from.
    QRLFileSyncStatus status() const;
    // What waits: paths (relative to the folder) deleted here, to be deleted on the box, and
    // deleted on the box, to be deleted here.
    QStringList deletions_to_box() const { return m_held.to_box; }
    QStringList deletions_to_local() const { return m_held.to_local; }
    // The user's choice while waiting: delete what waits, or copy it back from the other side.
    void go_ahead();
    void restore();

    // Before the first sync of two sides that hold different versions of the same files
    // (nothing synced yet), the task waits (State::Waiting, the reason in waiting_reason) for
    // the user to say which side wins where they differ: this computer's, the box's (no
    // conflict copies either way), or both (the box's in place, this computer's as conflict
    // copies). Files on one side only are copied to the other in every case; nothing is
    // deleted.
    enum class FirstSyncChoice { UseLocal, UseBox, KeepBoth };
    Q_ENUM(FirstSyncChoice)
    bool first_sync_pending() const { return m_queue.choice_pending(); }
    void choose_first_sync(FirstSyncChoice choice);

    // What the user keeps of a conflict (a file changed on both sides: the box's version is in
    // place, this computer's is the conflict copy next to it).
    enum class ConflictChoice {
        KeepLocal, // this computer's: the copy takes the file's place, the next run sends it
        KeepBox,   // the box's: the copy goes (it was never synced)
        KeepBoth,  // both: the copy stays here as a file of its own and is no longer listed
    };
    Q_ENUM(ConflictChoice)
    // Applies the choice to conflict copies of conflict_copies() (others are left alone) and
    // asks for a run; false when a copy could not be handled (it stays listed). Main thread.
    bool resolve_conflicts(const QStringList &copies, ConflictChoice choice);
    // The file a conflict copy belongs to ("notes.conflict-20270103-142501-local.txt" ->
    // "notes.txt"), or none for a name that is no conflict copy (QRLConflictCopies).
    static QString conflict_original(const QString &copy);
    // The report of the run in progress (or of the last one).
    const QRLFileSyncReport &report() const { return m_report; }
    // The connection the runs share.
    QRLBoxConnection *connection() const { return m_connection.get(); }
    // The watcher of the box's workspace.
    QRLFileSyncRemoteWatcher *remote_watcher() const { return m_remote_watcher.get(); }
    bool box_watched() const;
    // The timer's interval, for texts.
    int sync_interval_minutes() const { return int(m_timing.sync_interval.count() / 60000); }
    QString box_unwatched_reason() const;
    // The names the box's watcher leaves alone: those never synchronised and the box's list.
    QStringList unwatched_names() const;

    // "Synced just now", "Synced 2 minutes ago", "Synced 3 hours ago", "Synced 2 days ago", or
    // "Not synced yet", as of `now`.
    QString last_sync_text(const QDateTime &now = QDateTime::currentDateTime()) const;
    static QString synced_ago_text(const QDateTime &then, const QDateTime &now);

    void start_monitoring();
    void stop_monitoring();
    // Asks for a run; any thread.
    void do_sync();
    // The same, and returns the request's number: the first run_finished whose result covers
    // it (covers_requests >= the number) is the run that looked at the files after it.
    quint64 request_sync();
    // Asks for a run on the user's behalf (Sync Now, quarloctl sync): its completion is news.
    void sync_now();

    void start() override;
    void stop() override;
    // Kills the run and stops monitoring.
    void kill() override;
    // Not supported: throws QRLError with NOT_SUPPORTED_ERROR_DOMAIN.
    void restart() override;

    using Run = QRLFileSyncRun;
    // The .gitignore patterns and the box's own that have no unison form, as of the last run.
    QStringList untranslated_ignores() const { return m_untranslated_ignores; }
    // The unison command line for the next run (QRLFileSyncCommand).
    // With a backup stamp, what the run deletes or overwrites is kept (QRLFileSyncBackups).
    QStringList unison_arguments(bool ignore_archives, const Run &run = Run(),
                                 const QString &backup_stamp = QString()) const;
    // This computer's folder of what runs deleted or overwrote here.
    QString backup_root() const;
    // The box's workspace as unison's root (QRLFileSyncCommand::remote_path_of).
    QString remote_path() const;

    // Reads one chunk of unison's output (both streams).
    void process_output(const QString &chunk);
    // Builds the next run's child (creates ~/Quarlo and the box's folder).
    std::unique_ptr<QRLChildProcess> initialize_child_process() override;

    void child_process_did_write_to_stdout(const QString &text) override;
    void child_process_did_write_to_stderr(const QString &text) override;
    void child_process_did_terminate(int status) override;

Q_SIGNALS:
    void file_sync_changed();
    void state_changed();
    void last_error_message_changed();
    void last_synced_at_changed();
    void last_items_transferred_changed();
    void conflict_copies_changed();
    void watch_limit_reached_changed();
    void waiting_reason_changed();
    void box_watch_changed();
    void progress_changed();
    void ignored_count_changed();
    // A run ended (every run, whatever its outcome; after the task has acted on it).
    void run_finished(const QRLFileSyncRunResult &result);
    // status() may have changed: along with each of the signals above that it reflects (from
    // the thread that changed it).
    void status_changed();

private:
    QRLBox *box() const;
    QString box_name() const;
    QVariant box_id() const;
    void schedule_retry();
    // The report's first error, once it shows while the run counts: shown, and tried again.
    void take_error();
    void stop_fsevent();
    void stop_timer();
    // The run's error: state and message at once, reported to the app.
    void report_error(const QString &message);
    void set_error(const QString &message);
    void report(QRLUserEvent::Kind kind, const QString &reason = {}, qint64 items = 0) const;
    void report_watch_limit();
    // The machine woke or the network came back: a run in progress most likely hangs on a dead
    // connection and is replaced; a pending retry runs now.
    void woke();
    void finish_run(int status);
    // Hands the paths the run's plan writes, as they come, to the echo filter.
    void feed_echo_filter();
    // What a run that was no probe leaves: its counts, when it synced, the conflict copies.
    void record_run(const QRLFileSyncOutcome &outcome);
    void open_connection();
    // Launches the run once the shared connection is up (or will not be), after a bulk first
    // copy where one side is empty.
    void begin_run();
    void prepare_run();
    void bulk_finished(const QRLBulkCopyRun::Result &result);
    void launch_run();
    // Watches the box once a run reached it (over the shared connection once it listens).
    void watch_box();
    // After a plain run: deletes what it listed, or waits for the user.
    QRLDeletionReview::Action review_deletions();
    void set_waiting(const QString &reason);
    // After a probe: asks the user when both sides hold files, else lets the sync go on.
    void review_probe();
    void set_progress(int planned, int done);
    void count_ignored();

    QPointer<QRLBoxFileSync> m_file_sync;
    const Timing m_timing;
    const QString m_local_path;
    std::shared_ptr<QRLFileSyncLink> m_link; // lets other threads post to this task while it lives
    std::unique_ptr<QRLBoxConnection> m_connection;
    std::unique_ptr<QRLFileSyncRemoteWatcher> m_remote_watcher;
    // What the current run writes, so that the watchers do not report it as a change; shared
    // with the local watcher's thread.
    std::shared_ptr<QRLEchoFilter> m_echo;
    qsizetype m_echo_fed_here = 0; // the report's written paths handed to it so far
    qsizetype m_echo_fed_box = 0;
    bool m_box_reached = false; // a run reached the box: its host key is known
    // The current run waits for the connection or copies in bulk: unison is not started yet.
    bool m_launching = false;
    quint64 m_launch = 0; // which run's launch the waits belong to
    std::unique_ptr<QRLBulkCopyRun> m_bulk;
    qint64 m_copied_in_bulk = 0; // items the current run's bulk copy made, as unison counts

    mutable std::recursive_mutex m_lock; // the task's lock
    mutable std::mutex m_state_mutex;    // the state and message, read from other threads
    State m_state = State::Idle;
    QVariant m_last_error_message;
    bool m_should_stop_monitoring = false;
    bool m_should_ignore_archives = false;
    std::unique_ptr<QRLFileSyncWatcher> m_fsevent;
    std::unique_ptr<QRLFileSyncTimer> m_timer;

    // The current run.
    std::optional<QString> m_run_error; // the error it reported while it counted
    quint64 m_run_covers = 0;           // the requests made before it started
    QRLFileSyncReport m_report;         // of the current run
    Run m_run;                          // the current run
    QRLFileSyncQueue m_queue;           // which run comes next, and when
    QRLDeletionReview::Held m_held;
    QRLDeletionReview::Window m_deletion_window; // deletions made by themselves lately
    QString m_backup_run; // the current run's folder of what it kept (QRLFileSyncBackups)
    // The local folder's folders and their files as of the last run that synced: what a folder
    // deleted here held, on the box now.
    QRLDeletionReview::FolderCounts m_folder_counts;
    QString m_waiting_reason;
    mutable QStringList m_untranslated_ignores;
    mutable QStringList m_ignore_rules; // of the last run, without the names never synced

    int m_items_planned = 0;
    int m_items_done = 0;
    int m_ignored_count = 0;
    QDateTime m_last_synced_at;
    int m_last_items_transferred = 0;
    QStringList m_conflict_copies;
    bool m_watch_limit_reached = false;
};
