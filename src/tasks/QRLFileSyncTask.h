#pragma once

#include "QRLBoxSSH.h"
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
#include <optional>

class QRLBox;
class QRLBoxConnection;
class QRLBoxFileSync;
class QRLFileSyncTimer;
class QRLFileSyncWatcher;
Q_MOC_INCLUDE("QRLBoxFileSync.h")

// The intervals of a file sync task; tests shorten them.
struct QRLFileSyncTiming
{
    std::chrono::milliseconds retry_delay{10000};    // after a run that reported an error
    std::chrono::milliseconds sync_interval{300000}; // FILE_SYNC_INTERVAL, for changes on the box
    double watch_latency = 1.0;                      // seconds between file-system event batches
    // When unison's ssh gives up on a box that stopped answering (as the tunnels' client does).
    QRLBoxSSH::Liveness ssh_liveness;
    // Runs share one SSH connection to the box; off, each run makes its own (as benchmarks
    // compare).
    bool share_connection = true;
    // A run that would delete more files than this waits for the user.
    int deletion_threshold = 50;
};

// What a unison run does: a plain sync (deletions only listed), or a run the user chose or that
// makes the deletions a plain run listed.
struct QRLFileSyncRun
{
    enum Kind { Sync, Delete, Restore } kind = Sync;
    QString force_root; // Restore: the side copied from
    QStringList paths;  // the run is limited to these (none: everything)
    bool whole = false; // one side was emptied: the run may empty the other
};

// Keeps the box's folder in ~/Quarlo (named after the box, its own for as long as the box
// exists: QRLFileSyncFolders) and the box's ~/workspace in two-way sync by running unison in batch
// mode over ssh, one run at a time. A run is requested when monitoring starts, when files change
// in the local folder (a watcher thread), every sync interval (a timer thread, for changes made
// on the box), on do_sync (the box menu's "Sync now") and once, 10 s after a run that reported an
// error. Requests during a run fold into one further run.
//
// Conflicts are resolved in favour of the box (-prefer), and the local version is kept next to
// the file as a conflict copy (-copyonconflict): no edit is lost.
//
// Deletions: a run deletes nothing (-nodeletion on both sides); it lists what it would delete.
// Up to deletion_threshold files are then deleted by a run right after it, limited to those
// paths. More, or one side emptied while the other is not (unison refuses: -confirmbigdel), and
// the task waits (STATE_WAITING, the reason in waiting_reason) until the user chooses:
// go_ahead() deletes them, restore() copies them back from the other side. Other changes go on
// syncing meanwhile.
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
// Threads: start, process_output and the child's events run on the main thread; do_sync may be
// called from any thread; start_monitoring and stop_monitoring from the thread that changed the
// configuration's inputs. The task's lock serialises start against stop_monitoring.
class QRLFileSyncTask : public QRLTask
{
    Q_OBJECT
    Q_PROPERTY(
        QRLBoxFileSync *file_sync READ file_sync WRITE set_file_sync NOTIFY file_sync_changed)
    // One of the STATE_ values.
    Q_PROPERTY(QString state READ state WRITE set_state NOTIFY state_changed)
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
    // items the last finished run moved, and the conflict copies made (absolute paths, the ones
    // that still exist).
    Q_PROPERTY(QDateTime last_synced_at READ last_synced_at NOTIFY last_synced_at_changed)
    Q_PROPERTY(int last_items_transferred READ last_items_transferred NOTIFY
                   last_items_transferred_changed)
    Q_PROPERTY(QStringList conflict_copies READ conflict_copies NOTIFY conflict_copies_changed)
    // Why deletions wait for the user (STATE_WAITING), or empty.
    Q_PROPERTY(QString waiting_reason READ waiting_reason NOTIFY waiting_reason_changed)
    // True once the system refused to watch the whole tree (too few inotify watches); changes
    // are then still picked up by the timer and on demand.
    Q_PROPERTY(bool watch_limit_reached READ watch_limit_reached NOTIFY watch_limit_reached_changed)

public:
    static inline const QString STATE_IDLE = QStringLiteral("idle");
    static inline const QString STATE_MONITORING = QStringLiteral("monitoring");
    static inline const QString STATE_SYNCING = QStringLiteral("syncing");
    static inline const QString STATE_ERROR = QStringLiteral("error");
    // Deletions wait for the user's choice (go_ahead, restore); monitoring goes on.
    static inline const QString STATE_WAITING = QStringLiteral("waiting");
    // Entries with these names are not synchronised (as unison "-ignore" path patterns).
    static inline const QString IGNORE_LIST = QStringLiteral(
        "Name {.git,.svn,.hg,CVS,.DS_Store,.AppleDouble,.LSOverride,.Spotlight-V100,.Trashes}");
    // Domain of the QRLError that restart() throws.
    static inline const QString NOT_SUPPORTED_ERROR_DOMAIN = QStringLiteral("NotSupportedError");
    // The launcher in the resources directory.
    static inline const QString EXECUTABLE_NAME = QStringLiteral("quarlo-unison");

    using Timing = QRLFileSyncTiming;

    explicit QRLFileSyncTask(QRLBoxFileSync *file_sync, const Timing &timing = Timing());
    ~QRLFileSyncTask() override;

    QRLBoxFileSync *file_sync() const;
    void set_file_sync(QRLBoxFileSync *file_sync);
    QString state() const;
    void set_state(const QString &state);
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
    // What waits: paths (relative to the folder) deleted here, to be deleted on the box, and
    // deleted on the box, to be deleted here.
    QStringList deletions_to_box() const { return m_held.to_box; }
    QStringList deletions_to_local() const { return m_held.to_local; }
    // The user's choice while waiting: delete what waits, or copy it back from the other side.
    void go_ahead();
    void restore();
    // The connection the runs share.
    QRLBoxConnection *connection() const { return m_connection.get(); }

    // "Synced just now", "Synced 2 minutes ago", "Synced 3 hours ago", "Synced 2 days ago", or
    // "Not synced yet", as of `now`.
    QString last_sync_text(const QDateTime &now = QDateTime::currentDateTime()) const;
    static QString synced_ago_text(const QDateTime &then, const QDateTime &now);

    void start_monitoring();
    void stop_monitoring();
    // Asks for a run; any thread.
    void do_sync();

    void start() override;
    void stop() override;
    // Kills the run and stops monitoring.
    void kill() override;
    // Not supported: throws QRLError with NOT_SUPPORTED_ERROR_DOMAIN.
    void restart() override;

    using Run = QRLFileSyncRun;
    // The .gitignore patterns and the box's own that have no unison form, as of the last run.
    QStringList untranslated_ignores() const { return m_untranslated_ignores; }
    // The unison command line for the next run (unison's roots, options, -sshargs).
    QStringList unison_arguments(bool ignore_archives, const Run &run = Run()) const;
    // "ssh://" + box user "@" + sanitized host + ":" + port + "/workspace".
    QString remote_path() const;
    // The sanitized box name; "box-<id>" when nothing usable is left of it ("", ".", "..").
    static QString folder_name(const QVariant &name, const QVariant &id);
    // The error rule: the rest of the line after the first "error:" / "Error:", trimmed, with
    // the first character upper case and the others lower case; none without such a line.
    static std::optional<QString> error_message(const QString &chunk);
    // Whether an error is about unison's archives (the next run then ignores them).
    static bool is_archive_error(const QString &chunk);
    // The completion rule: N of "Synchronization complete at ... (N item(s) transferred";
    // none without it. N may contain thousands separators (1,234).
    static std::optional<qint64> transferred_items(const QString &chunk);
    // The items the summary says were skipped or failed; none without a summary.
    static std::optional<qint64> unsynced_items(const QString &chunk);
    // Why an item was not synced, from the line unison gives the cause on, without the system
    // call and path it adds ("File name too long [lstat(...)]" gives "File name too long").
    static QString unsynced_cause(const QString &line);
    // "Sync Complete: 1 item transferred." / "Sync Complete: 1234 items transferred."
    static QString completion_text(qint64 items);

    // Reads one chunk of unison's output (both streams).
    void process_output(const QString &chunk);
    // Builds the next run's child (creates ~/Quarlo and the box's folder).
    std::unique_ptr<QRLChildProcess> initialize_child_process() override;

    void child_process_did_write_to_stdout(const QString &text) override;
    void child_process_did_write_to_stderr(const QString &text) override;
    void child_process_did_terminate(int status) override;

    struct Link;

Q_SIGNALS:
    void file_sync_changed();
    void state_changed();
    void last_error_message_changed();
    void last_synced_at_changed();
    void last_items_transferred_changed();
    void conflict_copies_changed();
    void watch_limit_reached_changed();
    void waiting_reason_changed();

private:
    QRLBox *box() const;
    QString box_name() const;
    QVariant box_id() const;
    void make_quarlo_folder();
    void schedule_retry();
    void stop_fsevent();
    void stop_timer();
    // The run's error: state and message at once, and a notification if it is a new one.
    void report_error(const QString &message);
    void set_error(const QString &message);
    void report(QRLUserEvent::Kind kind, const QString &reason = {}, qint64 items = 0) const;
    void report_watch_limit();
    // The machine woke or the network came back: a run in progress most likely hangs on a dead
    // connection and is replaced; a pending retry runs now.
    void woke();
    // The lines of unison's report: conflicts the box won, items it could not sync.
    void read_report_lines(const QString &chunk);
    void finish_run(int status);
    void open_connection();
    // After a plain run: deletes what it listed, or waits for the user.
    void review_deletions();
    void set_waiting(const QString &reason);

    QPointer<QRLBoxFileSync> m_file_sync;
    const Timing m_timing;
    const QString m_local_path;
    std::shared_ptr<Link> m_link; // lets other threads post to this task while it lives
    std::unique_ptr<QRLBoxConnection> m_connection;
    bool m_box_reached = false; // a run reached the box: its host key is known

    mutable std::recursive_mutex m_lock; // the task's lock
    mutable std::mutex m_state_mutex;    // the state and message, read from other threads
    QString m_state;
    QVariant m_last_error_message;
    bool m_should_stop_monitoring = false;
    bool m_run_once_more = false;
    bool m_should_retry = false;
    bool m_should_ignore_archives = false;
    // The error a notification was last posted for; forgotten when a run succeeds.
    QString m_notified_error;
    std::unique_ptr<QRLFileSyncWatcher> m_fsevent;
    std::unique_ptr<QRLFileSyncTimer> m_timer;

    // The current run.
    qint64 m_run_items = 0;
    bool m_run_failed = false;
    QString m_run_partial_line;
    QStringList m_run_conflicts; // paths relative to the local folder
    // Items unison could not sync in this run ("Failed [path]: reason" and the cause on the
    // next line), as "path: cause"; the last one seen waits for its cause.
    QStringList m_run_failures;
    QString m_run_failed_path;
    QString m_run_failed_reason;
    QStringList m_run_deletions; // what the run would have deleted
    bool m_run_emptied = false;  // unison refused: one side was emptied
    Run m_run;                   // the current run
    QList<Run> m_queued_runs;    // runs to make next, before any plain one
    struct Held
    {
        QStringList to_box, to_local;
        bool emptied = false;
        bool local_empty = false;
    } m_held;
    QString m_waiting_reason;
    mutable QStringList m_untranslated_ignores;
    QString m_notified_waiting;
    qint64 m_run_unsynced = 0; // skipped and failed items of the run's summary

    QDateTime m_last_synced_at;
    int m_last_items_transferred = 0;
    QStringList m_conflict_copies;
    bool m_watch_limit_reached = false;
};
