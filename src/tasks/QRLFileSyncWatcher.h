#pragma once

#include "QRLChangeBatch.h"
#include "QRLSyncScope.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

// Watches a directory tree for changes on a thread of its own (on Linux inotify, asked only for
// writes, creations, deletions, moves and attribute changes, and drained whenever it wakes;
// elsewhere libfswatch). Reads of files (unison scanning the tree) are not changes. Changes are
// reported in batches, one call of on_change per batch: once they pause for `settle`, at most
// once per `latency` (QRLChangeBatch; elsewhere the monitor's own latency). A batch names the
// paths that changed (relative to the folder: both ends of a move, a new folder rather than
// what it holds), or the whole folder when the watch cannot tell: events were lost (the
// kernel's queue overflowed), the folder itself went or is watched afresh; elsewhere always.
//
// When the system lets this user add no more inotify watches (the tree, or the tree and other
// programs, need more than fs.inotify.max_user_watches allows) the watcher calls on_watch_limit,
// once, and goes on watching what it could.
//
// Both callbacks run on the watcher's thread. stop() returns at once, also when it comes before
// the thread has started watching; the thread then ends by itself. Destroying the object stops
// it; the thread keeps only its own state alive.
class QRLFileSyncWatcher
{
public:
    QRLFileSyncWatcher(const QString &path, std::chrono::milliseconds latency,
                       std::chrono::milliseconds settle,
                       std::function<void(const QRLSyncScope &)> on_change,
                       std::function<void()> on_watch_limit);
    ~QRLFileSyncWatcher();
    QRLFileSyncWatcher(const QRLFileSyncWatcher &) = delete;
    QRLFileSyncWatcher &operator=(const QRLFileSyncWatcher &) = delete;

    // Leaves out the changes for which `is_echo` (given the path relative to the watched
    // folder, on the watcher's thread; asked about every event) says a run made them. Before start(). The inotify
    // watcher only; elsewhere every change is reported.
    void set_echo_filter(std::function<bool(const QString &path)> is_echo);

    // Starts the thread (once); before_watching runs first on it.
    void start(std::function<void()> before_watching = {});
    void stop();

    // Name of the threads this class runs (the watch and, inherited, its idle-event thread).
    static constexpr const char *THREAD_NAME = "qrl-fswatch";

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    bool m_started = false;
};
