#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>

// What the watchers reported since the last run, for the quick copy of a lone change
// (QRLQuickCopy): the paths changed here and in the box, whether anything else happened that
// only a whole run can judge (a run that found changes during itself, an event without a
// path), and the files a quick copy wrote itself, so that their watcher's report of them
// starts nothing.
//
// Changes are noted from the watchers' threads; the rest from the task's thread.
class QRLQuickCopyLedger
{
public:
    enum class Side { Here, Box };

    // What a file here looks like: enough to tell that it was replaced or written since.
    struct Stamp
    {
        qint64 size = 0;
        qint64 mtime_ns = 0;
        qint64 ctime_ns = 0;
        quint64 inode = 0;
        quint32 mode = 0;
        bool operator==(const Stamp &) const = default;
    };
    static std::optional<Stamp> stamp_of(const QString &absolute_path);
    // The clock file times are taken from (coarse on Linux), in nanoseconds.
    static qint64 file_clock_ns();

    // A watcher's event that is a change (relative path, '/'-separated).
    void note(Side side, const QString &path);
    // Something changed that no path says: the next run is a whole one.
    void taint();
    // A run begins: it looks at everything noted so far.
    void begin_run();
    // The run ended; `clean`: it synced and nothing changed during it. `ended_ns` on
    // file_clock_ns(): files here not changed since are as the run left them.
    void end_run(bool clean, qint64 ended_ns);
    // Monitoring starts or stops: nothing is known until a run has synced.
    void reset();

    struct Snapshot
    {
        QStringList here; // sorted
        QStringList box;  // sorted
        bool clean = false;
        qint64 last_run_ns = 0;
    };
    Snapshot snapshot() const;

    // A quick copy writes `path` to `side` (here: as `stamp` shows it once written; without
    // one, while it is being written, or a temporary file of its own): that side's events about
    // it are the copy's own until the next run has ended.
    void add_own(Side side, const QString &path, const std::optional<Stamp> &stamp = {});
    // A quick copy carried `path` with this content (its SHA-256), until the next run has ended:
    // that run may see the copy's write on one side and a newer save on the other.
    void add_copied(const QString &path, const QByteArray &hash);
    QHash<QString, QByteArray> copied() const;
    // The write did not happen.
    void forget_own(Side side, const QString &path);
    // For the watchers' filters: whether an event is a quick copy's own write. Here the file
    // must still be as the copy left it.
    bool is_own(Side side, const QString &path, const QString &local_root) const;

private:
    mutable std::mutex m_mutex;
    QSet<QString> m_here;
    QSet<QString> m_box;
    bool m_tainted = true;
    bool m_clean = false;
    qint64 m_last_run_ns = 0;
    QHash<QString, Stamp> m_own_here;
    QSet<QString> m_own_temporaries;
    QSet<QString> m_own_box;
    QHash<QString, QByteArray> m_copied;
};
