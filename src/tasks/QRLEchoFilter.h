#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <mutex>
#include <optional>

// Tells a watcher's event that a run's own writes caused (unison writing the files its plan
// sends to that side) from a change of the user's, so that a run does not start the next.
//
// While a run goes on, no event is reported: each is kept, and judged when the run has ended
// and its whole plan is known (the watchers see unison's writes before the task has read the
// plan lines). An event is the run's own when it is on one of unison's temporary names, or on
// a path the plan writes to that side (or inside a folder it writes) and:
//   - here: the file is still as the run's write left it: the stamp (size, mtime, inode) of
//     its first event in the run (unison's: it refuses to replace a file changed under it) is
//     the stamp of its last. A late event on such a path `grace` after the run counts the same
//     way, so an edit right after a run still syncs.
//   - in the box: always (the box's watcher cannot say more than the path). A box edit of a
//     file the run was writing there, in the same moment, waits for the next run.
// Any other event is a change: end_run names its path, or is_echo is false after the run.
//
// The task feeds it from the main thread; the local watcher asks from its own thread.
class QRLEchoFilter
{
public:
    using Clock = std::chrono::steady_clock;
    enum class Side { Here, Box };

    // What a file looks like on disk; none for a path that does not exist.
    struct Stamp
    {
        qint64 size = 0;
        qint64 mtime_ns = 0;
        quint64 inode = 0;
        bool operator==(const Stamp &) const = default;
    };
    static std::optional<Stamp> stamp_of(const QString &absolute_path);

    // `local_root`: the folder here, where the stamps are read.
    explicit QRLEchoFilter(const QString &local_root,
                           Clock::duration grace = std::chrono::seconds(2))
        : m_local_root(local_root), m_grace(grace)
    {}

    void begin_run();
    // Paths (relative to the folder, '/'-separated) the run's plan writes to `side`.
    void add_written(Side side, const QStringList &paths);
    // The run ended: the paths (relative) of the events during it that were changes, sorted;
    // none when all were its own.
    QStringList end_run(Clock::time_point now);

    // Whether an event on `path` (relative) at `now` is to be left out: during a run always
    // (end_run judges it), after it when it is the run's own write.
    bool is_echo(Side side, const QString &path, Clock::time_point now = Clock::now());

private:
    struct Seen
    {
        std::optional<Stamp> first;
        std::optional<Stamp> last;
    };
    bool written(Side side, const QString &path) const;

    const QString m_local_root;
    const Clock::duration m_grace;
    mutable std::mutex m_mutex;
    bool m_running = false;
    std::optional<Clock::time_point> m_ended; // the last run's end
    QSet<QString> m_written_here;
    QSet<QString> m_written_to_box;
    QHash<QString, Seen> m_seen_here; // events during the run, by path
    QSet<QString> m_seen_in_box;
};
