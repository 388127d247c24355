/*
 * Names the folder of a sync run after the run's start time, and reads that time back from the
 * name: a folder counts as a run's only when time_of() can parse it. Both readers, the one for
 * this computer's disk and the one for the box's listing, produce the same sorted Entry list,
 * which expired() goes through to choose what to drop. Nothing here moves or deletes a file;
 * callers get names, lists and paths to act on.
 */
#include "QRLFileSyncBackups.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QTimeZone>

#include <algorithm>

namespace {

const QString STAMP_FORMAT = QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'");

} // namespace

QString QRLFileSyncBackups::stamp(const QDateTime &when)
{
    return RUN_PREFIX + when.toUTC().toString(STAMP_FORMAT);
}

std::optional<QDateTime> QRLFileSyncBackups::time_of(const QString &name)
{
    // 19 is the length of the time part: 8 digits of date, "T", 9 digits of time with
    // milliseconds, "Z". The parse below takes the first 18, without the "Z".
    if (!name.startsWith(RUN_PREFIX) || name.size() != RUN_PREFIX.size() + 19 ||
        !name.endsWith(QLatin1Char('Z')))
        return std::nullopt;
    QDateTime when = QDateTime::fromString(name.mid(RUN_PREFIX.size(), 18),
                                           QStringLiteral("yyyyMMdd'T'HHmmsszzz"));
    if (!when.isValid())
        return std::nullopt;
    // fromString() took the digits as local time. Setting the zone keeps the clock reading and
    // makes it UTC, where toUTC() would shift it by the local offset.
    when.setTimeZone(QTimeZone::utc());
    return when;
}

QString QRLFileSyncBackups::local_root(const QString &folder_name)
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/backups/") + folder_name;
}

QStringList QRLFileSyncBackups::unison_options(const QString &stamp)
{
    return {QStringLiteral("-backup"),    QStringLiteral("Name *"),
            QStringLiteral("-backuploc"), QStringLiteral("central"),
            QStringLiteral("-backupdir"), BOX_FOLDER + QLatin1Char('/') + stamp};
}

QString QRLFileSyncBackups::local_environment(const QString &local_root, const QString &stamp)
{
    return QStringLiteral("UNISONBACKUPDIR=") + local_root + QLatin1Char('/') + stamp;
}

QList<QRLFileSyncBackups::Entry> QRLFileSyncBackups::read_local(const QString &root,
                                                                const QString &only_run)
{
    QList<Entry> entries;
    const QStringList runs =
        only_run.isEmpty() ? QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)
                           : QStringList{only_run};
    for (const QString &run : runs) {
        const std::optional<QDateTime> when = time_of(run);
        if (!when)
            continue;
        const QString folder = root + QLatin1Char('/') + run;
        // Hidden brings in dot files such as ".env". Links to folders are not followed, so the
        // walk stays below the run's folder.
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            const QString path = QDir(folder).relativeFilePath(info.filePath());
            entries << Entry{path, Side::Here, *when, info.size(), run + QLatin1Char('/') + path};
        }
    }
    sort(entries);
    return entries;
}

QList<QRLFileSyncBackups::Entry> QRLFileSyncBackups::read_listing(const QByteArray &listing)
{
    QList<Entry> entries;
    for (const QByteArray &record : listing.split('\0')) {
        // Only the first space separates, so a name may hold spaces: "12 <run>/a b.txt" gives 12
        // bytes and "<run>/a b.txt". The empty record after a final NUL has no space and is
        // skipped.
        const qsizetype space = record.indexOf(' ');
        if (space <= 0)
            continue;
        bool number = false;
        const qint64 bytes = record.left(space).toLongLong(&number);
        const QString stored = QString::fromUtf8(record.mid(space + 1));
        const qsizetype slash = stored.indexOf(QLatin1Char('/'));
        if (!number || slash <= 0 || !is_contained(stored))
            continue;
        const std::optional<QDateTime> when = time_of(stored.left(slash));
        if (!when)
            continue;
        entries << Entry{stored.mid(slash + 1), Side::Box, *when, bytes, stored};
    }
    sort(entries);
    return entries;
}

void QRLFileSyncBackups::sort(QList<Entry> &entries)
{
    // Stable, so that entries with the same time and path, one from each side, keep the order they
    // came in.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.when != b.when)
            return a.when > b.when;
        return a.path < b.path;
    });
}

QList<QRLFileSyncBackups::Entry>
QRLFileSyncBackups::expired(const QList<Entry> &entries, const QDateTime &now, const Limits &limits)
{
    QList<Entry> newest_first = entries;
    sort(newest_first);
    const QDateTime cutoff = now.addMSecs(-limits.max_age.count());
    QList<Entry> dropped;
    QHash<int, qint64> kept_bytes;     // per side
    QHash<QString, int> kept_versions; // per side and path
    // Newest first, so that the newer versions use up the limits before the older ones. A dropped
    // entry counts towards neither limit, so an older, smaller one may still fit: with max_bytes
    // 10, sizes 6, 5 and 3 keep 6 and 3 (6 + 5 is over, 6 + 3 is not).
    for (const Entry &entry : newest_first) {
        qint64 &kept = kept_bytes[int(entry.side)];
        int &versions = kept_versions[QString::number(int(entry.side)) + entry.path];
        if (entry.when < cutoff || versions >= limits.max_versions ||
            kept + entry.bytes > limits.max_bytes) {
            dropped << entry;
            continue;
        }
        kept += entry.bytes;
        ++versions;
    }
    return dropped;
}

QString QRLFileSyncBackups::put_back_path(const QString &path, const QDateTime &now,
                                          const std::function<bool(const QString &)> &taken)
{
    if (!taken(path))
        return path;
    // The extension stays last, so that editors still know the file.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // The dot must come after the first character of the last part: ".bashrc" and "v1.2/readme"
    // have no extension, "notes.txt" has ".txt".
    const bool has_extension = dot > slash + 1;
    const QString stem = has_extension ? path.left(dot) : path;
    const QString extension = has_extension ? path.mid(dot) : QString();
    const QString base =
        stem + QStringLiteral(".restored-") + now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Ends only once taken() returns false for a candidate.
    for (int n = 1;; ++n) {
        const QString candidate =
            base + (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) + extension;
        if (!taken(candidate))
            return candidate;
    }
}

bool QRLFileSyncBackups::is_contained(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    // An empty part comes from "a//b" or a trailing slash. Parts are compared whole, so a name
    // like "a..b" passes.
    return std::none_of(parts.begin(), parts.end(), [](const QString &part) {
        return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
    });
}
