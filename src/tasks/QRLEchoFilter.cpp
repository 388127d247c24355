/*
 * Records watcher events while a run goes on and sorts them into echoes and real changes by the
 * paths the run wrote. The calls go begin_run(), add_written() as the plan becomes known, then
 * end_run(); is_echo() may come from another thread in between, so the state is guarded by
 * m_mutex. The sets outlive end_run() because is_echo() needs them during the grace time, and the
 * next begin_run() empties them.
 */
#include "QRLEchoFilter.h"

#include <QFile>
#include <sys/stat.h>

namespace {

// unison writes a file or folder under a temporary name and renames it when complete; what is
// written inside a temporary folder is reported under its name too.
bool is_temporary(const QString &path)
{
    for (const QStringView name : QStringView(path).split(QLatin1Char('/'))) {
        if (name.startsWith(QLatin1String(".unison.")) &&
            name.endsWith(QLatin1String(".unison.tmp")))
            return true;
    }
    return false;
}

} // namespace

// lstat describes a link itself and not its target. A time of 5 s and 20 ns becomes 5000000020, so
// two writes within one second can still differ.
std::optional<QRLEchoFilter::Stamp> QRLEchoFilter::stamp_of(const QString &absolute_path)
{
    struct stat info
    {};
    if (::lstat(QFile::encodeName(absolute_path).constData(), &info) != 0)
        return std::nullopt;
    return Stamp{qint64(info.st_size),
                 qint64(info.st_mtim.tv_sec) * 1000000000 + qint64(info.st_mtim.tv_nsec),
                 quint64(info.st_ino)};
}

void QRLEchoFilter::begin_run()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = true;
    m_ended.reset();
    m_written_here.clear();
    m_written_to_box.clear();
    m_seen_here.clear();
    m_seen_in_box.clear();
}

void QRLEchoFilter::add_written(Side side, const QStringList &paths)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QSet<QString> &set = side == Side::Here ? m_written_here : m_written_to_box;
    for (const QString &path : paths)
        set.insert(path);
}

QStringList QRLEchoFilter::end_run(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running)
        return {};
    m_running = false;
    m_ended = now;
    QSet<QString> changed;
    for (const QString &path : std::as_const(m_seen_in_box)) {
        if (!written(Side::Box, path))
            changed.insert(path);
    }
    for (auto it = m_seen_here.cbegin(); it != m_seen_here.cend(); ++it) {
        if (!written(Side::Here, it.key()) || it->first != it->last)
            changed.insert(it.key());
    }
    QStringList paths(changed.cbegin(), changed.cend());
    paths.sort();
    return paths;
}

// Called with m_mutex held, which is not recursive, so it must not lock again. For a/b/c.txt the
// loop tries a/b/c.txt, a/b and a.
bool QRLEchoFilter::written(Side side, const QString &path) const
{
    const QSet<QString> &set = side == Side::Here ? m_written_here : m_written_to_box;
    // The path itself, or a folder holding it that the run copied whole.
    for (qsizetype end = path.size(); end > 0; end = path.lastIndexOf(QLatin1Char('/'), end - 1)) {
        if (set.contains(path.left(end)))
            return true;
    }
    return false;
}

bool QRLEchoFilter::is_echo(Side side, const QString &path, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool in_grace = !m_running && m_ended && now - *m_ended <= m_grace;
    if (!m_running && !in_grace)
        return false;
    if (is_temporary(path))
        return true;
    if (m_running) {
        if (side == Side::Box) {
            m_seen_in_box.insert(path);
        } else {
            const std::optional<Stamp> stamp = stamp_of(m_local_root + QLatin1Char('/') + path);
            auto seen = m_seen_here.find(path);
            // The first stamp stays fixed and only the last one moves, so an edit after unison's
            // write shows as a difference.
            if (seen == m_seen_here.end())
                seen = m_seen_here.insert(path, Seen{stamp, stamp});
            seen->last = stamp;
        }
        return true;
    }
    // After the run: only a file here still as the run left it.
    if (side == Side::Box || !written(Side::Here, path))
        return false;
    // Without an event in the run there is no stamp to compare, and this one counts as a change.
    // Two missing stamps compare equal, so a late event for a deletion is an echo.
    const auto seen = m_seen_here.constFind(path);
    return seen != m_seen_here.cend() && seen->first == seen->last &&
           seen->first == stamp_of(m_local_root + QLatin1Char('/') + path);
}
