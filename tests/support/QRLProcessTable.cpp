/*
 * Reads process information from /proc, one process at a time. Processes may come and go between
 * listing and reading, so stat() returns nothing for one that has vanished and descendants() skips
 * it.
 */
#include "QRLProcessTable.h"

#include <QDir>
#include <QFile>
#include <QMultiMap>

namespace QRLProcessTable {

// "42 (my (x) app) S 1 42 40" gives pid 42, state 'S', parent 1, group 42 and session 40.
// start_time is set only if the line is long enough.
std::optional<Stat> parse_stat(const QByteArray &line)
{
    // The command may hold spaces and parentheses: the fields start after the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    const qsizetype open = line.indexOf(" (");
    if (close < 0 || open < 0)
        return std::nullopt;
    // Skips the ')' and the space after it, so field 0 is the state.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 4 || fields.at(0).isEmpty())
        return std::nullopt;
    bool ok = false;
    Stat stat;
    stat.pid = line.left(open).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    stat.state = fields.at(0).at(0);
    stat.parent = fields.at(1).toLongLong();
    stat.group = fields.at(2).toLongLong();
    stat.session = fields.at(3).toLongLong();
    // The fields after the command start at field 3: the start time, field 22, is the 20th.
    if (fields.size() > 19)
        stat.start_time = fields.at(19).toLongLong();
    return stat;
}

std::optional<Stat> stat(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parse_stat(file.readAll());
}

QList<qint64> pids()
{
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // Only numeric names are processes; entries such as "self" are passed over.
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric)
            found.append(pid);
    }
    return found;
}

// Walks breadth first from root, which is not part of the result: children come before
// grandchildren.
QList<Stat> descendants(qint64 root)
{
    QMultiMap<qint64, Stat> children;
    for (const qint64 pid : pids())
        if (const std::optional<Stat> entry = stat(pid))
            children.insert(entry->parent, *entry);
    QList<Stat> found;
    QList<qint64> parents{root};
    while (!parents.isEmpty()) {
        const qint64 parent = parents.takeFirst();
        // Entries with equal keys are adjacent in a QMultiMap, so this visits the children of one
        // parent.
        for (auto it = children.constFind(parent); it != children.cend() && it.key() == parent;
             ++it) {
            found.append(it.value());
            parents.append(it.value().pid);
        }
    }
    return found;
}

// An exited process keeps its entry until its parent reaps it, so having a stat is not enough.
bool alive(qint64 pid)
{
    const std::optional<Stat> entry = stat(pid);
    return entry && !entry->zombie();
}

QString program_name(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    QByteArray argv0 = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
    // Arguments are separated by NUL bytes: "/usr/bin/foo", NUL, "--bar" gives "foo". Without a
    // slash lastIndexOf() is -1 and the whole name is kept; an unreadable file gives an empty
    // string.
    const qsizetype end = argv0.indexOf('\0');
    if (end >= 0)
        argv0.truncate(end);
    return QFile::decodeName(argv0.mid(argv0.lastIndexOf('/') + 1));
}

} // namespace QRLProcessTable
