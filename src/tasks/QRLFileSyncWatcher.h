#pragma once

#include <QString>
#include <functional>
#include <memory>

// Watches a directory tree for changes (libfswatch, recursive, on the platform's inotify) on a
// thread of its own. Changes are reported at most once per `latency` seconds, one call of
// on_change per batch; reads of files (unison scanning the tree) are not changes.
//
// While the tree is being watched, the watcher checks about once per latency that the system
// still lets this user add an inotify watch; the first time it cannot (the tree, or the tree
// and other programs, need more watches than fs.inotify.max_user_watches allows) it calls
// on_watch_limit, once, and goes on watching what it could.
//
// Both callbacks run on the watcher's thread. stop() returns at once, also when it comes before
// the thread has started watching; the thread then ends by itself within about a latency.
// Destroying the object stops it; the thread keeps only its own state alive.
class QRLFileSyncWatcher
{
public:
    QRLFileSyncWatcher(const QString &path, double latency, std::function<void()> on_change,
                       std::function<void()> on_watch_limit);
    ~QRLFileSyncWatcher();
    QRLFileSyncWatcher(const QRLFileSyncWatcher &) = delete;
    QRLFileSyncWatcher &operator=(const QRLFileSyncWatcher &) = delete;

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
