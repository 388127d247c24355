/*
 * Turns the conflict copies that unison leaves beside a file into time-stamped local copies, and
 * later carries out the user's choice for each one. After a run, collect finds new copies by
 * wildcard, renames them and returns the list of copies to show. That list comes back through
 * resolve, which hands each listed copy to apply. No table links a copy to its file: original_of
 * works it out from the name alone, so copy_name and the expression in original_of must change
 * together.
 */
#include "QRLConflictCopies.h"

#include "QRLLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>
#include <utility>

namespace {

// "view.js" -> ("view", ".js"); a name without a dot, or a dot file, has no extension.
std::pair<QString, QString> split_name(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the last dot counts: "a.tar.gz" gives "a.tar" and ".gz".
    return dot > 0 ? std::pair{name.left(dot), name.mid(dot)} : std::pair{name, QString()};
}

bool taken(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, so isSymLink() is needed to see that
    // the name is in use.
    return info.exists() || info.isSymLink();
}

// In one step, never replacing what is there (a run must never see the file missing).
bool move_to(const QString &from, const QString &to)
{
    // rename() would silently replace an existing file, hence the test first.
    if (taken(to))
        return false;
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(from).toStdString(),
                            QFile::encodeName(to).toStdString(), error);
    return !error;
}

} // namespace

#include <filesystem>

QString QRLConflictCopies::pattern_for(const QString &file_name)
{
    const auto [stem, suffix] = split_name(file_name);
    return stem + QStringLiteral(" (conflict*)") + suffix;
}

QString QRLConflictCopies::copy_name(const QString &file_name, const QDateTime &when, int n)
{
    const auto [stem, extension] = split_name(file_name);
    return stem + QStringLiteral(".conflict-") + when.toString(QStringLiteral("yyyyMMdd-HHmmss")) +
           QStringLiteral("-local") + (n > 1 ? QStringLiteral("-%1").arg(n) : QString()) +
           extension;
}

QString QRLConflictCopies::original_of(const QString &copy)
{
    const QFileInfo info(copy);
    const QString name = info.fileName();
    static const QRegularExpression ours(
        QStringLiteral("^(.+)\\.conflict-\\d{8}-\\d{6}-local(?:-\\d+)?(\\.[^.]*)?$"));
    // The second group is empty for a name without an extension.
    // "notes.conflict-20270103-142501-local-2.txt" gives "notes" and ".txt".
    if (const QRegularExpressionMatch match = ours.match(name); match.hasMatch())
        return info.dir().filePath(match.captured(1) + match.captured(2));
    const qsizetype mark = name.indexOf(QLatin1String(" (conflict"));
    const qsizetype close = mark < 0 ? -1 : name.indexOf(QLatin1Char(')'), mark);
    // A mark at 0 would leave no file name before it, so it counts as no copy.
    if (mark <= 0 || close < 0)
        return {};
    return info.dir().filePath(name.left(mark) + name.mid(close + 1));
}

QStringList QRLConflictCopies::collect(const QString &local_root, const QStringList &previous,
                                       const QStringList &conflicts, const QDateTime &when)
{
    QStringList copies;
    for (const QString &path : previous) {
        if (QFileInfo::exists(path))
            copies << path;
    }
    for (const QString &relative : conflicts) {
        const QFileInfo file(local_root + QLatin1Char('/') + relative);
        const QDir dir = file.dir();
        const QStringList entries =
            dir.entryList({pattern_for(file.fileName())},
                          QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            const QString from = dir.filePath(entry);
            // If something already stands at the file's path, the move fails and the entry is
            // renamed below like any other copy.
            if (entry.contains(QLatin1String("_was_deleted)")) && move_to(from, file.filePath())) {
                qrl_log(QStringLiteral("filesync: the box's %1 is back at its path").arg(relative));
                continue;
            }
            QString to = dir.filePath(copy_name(file.fileName(), when));
            // Two copies of one file in the same run share `when`, so the second becomes
            // "...-local-2".
            for (int n = 2; taken(to); ++n)
                to = dir.filePath(copy_name(file.fileName(), when, n));
            // A copy that cannot be renamed stays listed under unison's name, which original_of
            // also understands.
            const QString copy = move_to(from, to) ? to : from;
            if (!copies.contains(copy))
                copies << copy;
        }
    }
    return copies;
}

QRLConflictCopies::Resolved QRLConflictCopies::resolve(const QStringList &listed,
                                                       const QStringList &copies, Choice choice)
{
    // Indexed by the value of Choice, so the order must follow the enum.
    static const char *const names[] = {"KeepLocal", "KeepBox", "KeepBoth"};
    Resolved resolved{listed};
    for (const QString &copy : copies) {
        // Skipped copies do not clear `all`; only a failed apply does.
        if (!resolved.listed.contains(copy) || original_of(copy).isEmpty())
            continue;
        const bool done = apply(copy, choice);
        qrl_log(QStringLiteral("filesync: conflict %1: %2 %3")
                    .arg(QLatin1String(names[int(choice)]), copy,
                         done ? QStringLiteral("done") : QStringLiteral("failed")));
        // This also drops a KeepBoth copy from the list, though its file stays on disk.
        if (done)
            resolved.listed.removeAll(copy);
        resolved.all = resolved.all && done;
    }
    return resolved;
}

bool QRLConflictCopies::apply(const QString &copy, Choice choice)
{
    const QString original = original_of(copy);
    // Without this, KeepBox could delete an ordinary file.
    if (original.isEmpty())
        return false;
    switch (choice) {
    case Choice::KeepLocal: {
        // In one step, so that a run never sees the file missing (and lists a deletion). A
        // folder in the way (the box made one where this computer had a file) is kept.
        if (QFileInfo(original).isDir())
            return false;
        std::error_code error;
        // Unlike move_to, this is meant to replace the box's version at the original path.
        std::filesystem::rename(QFile::encodeName(copy).toStdString(),
                                QFile::encodeName(original).toStdString(), error);
        return !error;
    }
    case Choice::KeepBox:
        // A link is removed itself, never what it points to.
        return QFileInfo(copy).isDir() && !QFileInfo(copy).isSymLink()
                   ? QDir(copy).removeRecursively()
                   : QFile::remove(copy);
    case Choice::KeepBoth:
        break;
    }
    return true;
}
