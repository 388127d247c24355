#include "QRLConflictCopies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

QString QRLConflictCopies::pattern_for(const QString &file_name)
{
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? file_name.left(dot) : file_name;
    const QString suffix = dot > 0 ? file_name.mid(dot) : QString();
    return stem + QStringLiteral(" (conflict*)") + suffix;
}

QString QRLConflictCopies::original_of(const QString &copy)
{
    const QFileInfo info(copy);
    const QString name = info.fileName();
    const qsizetype mark = name.indexOf(QLatin1String(" (conflict"));
    const qsizetype close = mark < 0 ? -1 : name.indexOf(QLatin1Char(')'), mark);
    if (mark <= 0 || close < 0)
        return {};
    return info.dir().filePath(name.left(mark) + name.mid(close + 1));
}

QStringList QRLConflictCopies::collect(const QString &local_root, const QStringList &previous,
                                       const QStringList &conflicts)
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
            const QString copy = dir.filePath(entry);
            if (!copies.contains(copy))
                copies << copy;
        }
    }
    return copies;
}

bool QRLConflictCopies::apply(const QString &copy, Choice choice)
{
    const QString original = original_of(copy);
    if (original.isEmpty())
        return false;
    switch (choice) {
    case Choice::KeepLocal: {
        // In one step, so that a run never sees the file missing (and lists a deletion). A
        // folder in the way (the box made one where this computer had a file) is kept.
        if (QFileInfo(original).isDir())
            return false;
        std::error_code error;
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
