/*
 * Keeps, behind one mutex, the paths changed on each side since a run began and the marks of a
 * quick copy's own writes. note() and taint() collect, snapshot() hands out a sorted copy, and
 * is_own() tells a copy's echo from a real change. The two groups are cleared at opposite ends of
 * a run: begin_run() drops the noted changes, end_run() the own marks.
 */
#include "QRLQuickCopyLedger.h"

#include <QFile>
#include <algorithm>
#include <sys/stat.h>
#include <time.h>

namespace {

qint64 ns_of(const timespec &time)
{
    return qint64(time.tv_sec) * 1000000000 + qint64(time.tv_nsec);
}

QStringList sorted(const QSet<QString> &set)
{
    QStringList list(set.cbegin(), set.cend());
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

// Uses lstat, so a symbolic link is stamped itself, not its target. No stamp comes back when the
// path is missing or cannot be examined.
std::optional<QRLQuickCopyLedger::Stamp> QRLQuickCopyLedger::stamp_of(const QString &absolute_path)
{
    struct stat info
    {};
    if (::lstat(QFile::encodeName(absolute_path).constData(), &info) != 0)
        return std::nullopt;
    return Stamp{qint64(info.st_size), ns_of(info.st_mtim), ns_of(info.st_ctim),
                 quint64(info.st_ino), quint32(info.st_mode)};
}

qint64 QRLQuickCopyLedger::file_clock_ns()
{
    timespec now{};
#ifdef CLOCK_REALTIME_COARSE
    // The kernel stamps files from the coarse clock: a write after this reading is never older.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
    ::clock_gettime(CLOCK_REALTIME, &now);
#endif
    return ns_of(now);
}

void QRLQuickCopyLedger::note(Side side, const QString &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An event without a path cannot be copied alone, so it taints the ledger instead of adding an
    // empty entry.
    if (path.isEmpty())
        m_tainted = true;
    else
        (side == Side::Here ? m_here : m_box).insert(path);
}

void QRLQuickCopyLedger::taint()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tainted = true;
}

void QRLQuickCopyLedger::begin_run()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_here.clear();
    m_box.clear();
    m_tainted = false;
    m_clean = false;
}

// Leaves the noted paths and the taint as they are: what arrived during the run still counts for
// the next snapshot.
void QRLQuickCopyLedger::end_run(bool clean, qint64 ended_ns)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clean = clean;
    m_last_run_ns = ended_ns;
    m_own_here.clear();
    m_own_temporaries.clear();
    m_own_box.clear();
    m_copied.clear();
}

void QRLQuickCopyLedger::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_here.clear();
    m_box.clear();
    // Tainted and not clean, so snapshot() reports clean only after both a begin_run() and an
    // end_run(true).
    m_tainted = true;
    m_clean = false;
    m_own_here.clear();
    m_own_temporaries.clear();
    m_own_box.clear();
    m_copied.clear();
}

QRLQuickCopyLedger::Snapshot QRLQuickCopyLedger::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {sorted(m_here), sorted(m_box), m_clean && !m_tainted, m_last_run_ns};
}

void QRLQuickCopyLedger::add_own(Side side, const QString &path, const std::optional<Stamp> &stamp)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (side == Side::Box)
        m_own_box.insert(path);
    else if (stamp) {
        m_own_here.insert(path, *stamp);
        // The stamp takes over from the unconditional mark; if that stayed, is_own() would also
        // swallow later saves of this file.
        m_own_temporaries.remove(path);
    } else {
        m_own_temporaries.insert(path);
    }
}

void QRLQuickCopyLedger::add_copied(const QString &path, const QByteArray &hash)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_copied.insert(path, hash);
}

QHash<QString, QByteArray> QRLQuickCopyLedger::copied() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_copied;
}

void QRLQuickCopyLedger::forget_own(Side side, const QString &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (side == Side::Box) {
        m_own_box.remove(path);
    } else {
        m_own_here.remove(path);
        m_own_temporaries.remove(path);
    }
}

bool QRLQuickCopyLedger::is_own(Side side, const QString &path, const QString &local_root) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (side == Side::Box)
        return m_own_box.contains(path);
    if (m_own_temporaries.contains(path))
        return true;
    const auto own = m_own_here.constFind(path);
    // A file since deleted has no stamp, which never equals the stored one, so its event counts as
    // a real change.
    return own != m_own_here.cend() && stamp_of(local_root + QLatin1Char('/') + path) == *own;
}
