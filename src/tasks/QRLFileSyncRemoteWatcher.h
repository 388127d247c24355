#pragma once

#include "QRLBoxSSH.h"
#include "QRLChangeBatch.h"
#include "QRLSyncScope.h"
#include "QRLTask.h"

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <chrono>
#include <functional>

// Watches the box's workspace for changes: "inotifywait -m -r" runs in the box over an ssh
// session (shared with the box's other clients through the given client options) and prints one
// line per change. Changes are reported in batches (changed()) as the local watcher does: once
// they pause for `settle`, at most once per `latency`; a batch names the paths that changed.
//
// Once the watch has begun, the box looks for files newer than its last run (unison's newest
// archive there) and, when it finds one, reports a change of the whole workspace: what changed
// between the last run and the watch is not missed, wherever it is.
//
// A box without inotifywait, or whose watcher cannot watch the whole workspace (its inotify
// watch limit), is not watched: the status says why and the watcher is not started again until
// watch() is asked for a box anew. A session that ends otherwise (the connection died, the box
// stopped) is started again after `retry_delay` while watching is wanted.
//
// Names that the sync leaves alone (node_modules, .git, ...) are neither watched nor reported.
//
// Main thread only.
class QRLFileSyncRemoteWatcher : public QRLTask
{
    Q_OBJECT
    Q_PROPERTY(Status status READ status NOTIFY status_changed)

public:
    enum class Status {
        Off,         // not asked to watch
        Starting,    // the session is being set up
        Watching,    // changes in the box are reported
        Unavailable, // the box cannot be watched (unavailable_reason says why)
    };
    Q_ENUM(Status)

    // What the box prints instead of watching when it has no inotifywait.
    static inline const QString NO_WATCHER_MARK = QStringLiteral("quarlo-no-inotifywait");
    // What it prints when something is newer than the last run (an event line starts "./").
    static inline const QString NEWER_MARK = QStringLiteral("quarlo-newer-than-last-run");

    QRLFileSyncRemoteWatcher(const QRLBoxSSH::Liveness &liveness, std::chrono::milliseconds latency,
                             std::chrono::milliseconds settle,
                             std::chrono::milliseconds retry_delay);
    ~QRLFileSyncRemoteWatcher() override;

    // Starts watching the box at host and port unless that runs already; ssh_options are added
    // to the ssh command line (the shared connection's client options). Unavailable stays so for
    // the same box.
    void watch(const QVariant &host, const QVariant &port, const QStringList &ssh_options,
               const QStringList &ignored_names);
    // Ends the session; no further change is reported.
    void unwatch();
    // Leaves out the changes for which `is_echo` (given the path relative to the workspace)
    // says a run made them.
    void set_echo_filter(std::function<bool(const QString &path)> is_echo);

    Status status() const { return m_status; }
    QString unavailable_reason() const { return m_unavailable_reason; }

    // The command the box runs: watch ~/workspace, leaving alone the entries named (globs as in
    // the ignore list: "node_modules", "*.pyc").
    static QString remote_command(const QStringList &ignored_names);
    // The extended regular expression for inotifywait's --exclude of those names; empty for
    // none.
    static QString exclude_regex(const QStringList &ignored_names);

    void child_process_did_write_to_stdout(const QString &text) override;
    void child_process_did_write_to_stderr(const QString &text) override;
    void child_process_did_terminate(int status) override;

Q_SIGNALS:
    void status_changed();
    // A batch of changes in the box.
    void changed(const QRLSyncScope &scope);

protected:
    std::unique_ptr<QRLChildProcess> initialize_child_process() override;

private:
    void set_status(Status status, const QString &reason = QString());
    void read_lines(const QString &text, QString &partial, bool events);
    void note_change(const QString &path);
    void report_if_due();

    const QRLBoxSSH::Liveness m_liveness;
    Status m_status = Status::Off;
    QString m_unavailable_reason;
    QString m_host;
    QString m_port;
    QStringList m_ssh_options;
    QStringList m_ignored_names;
    QString m_stdout_partial;
    QString m_stderr_partial;
    QStringList m_error_lines; // the session's last lines that were neither events nor progress
    QRLChangeBatch m_batch;
    QRLSyncScope m_batch_scope; // what the pending batch names
    QTimer m_batch_timer;       // until the pending batch is due
    QTimer m_restart;           // after a session that ended
    std::function<bool(const QString &path)> m_is_echo;
};
