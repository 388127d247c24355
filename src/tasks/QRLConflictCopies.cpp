#include "QRLConflictCopies.h"

#include "QRLLog.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>

namespace {

// "view.js" -> ("view", ".js"); a name without a dot, or a dot file, has no extension.
std::pair<QString, QString> split_name(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? std::pair{name.left(dot), name.mid(dot)} : std::pair{name, QString()};
}

// In one step, without replacing what is there (a run must never see the file missing).
bool move_to(const QString &from, const QString &to)
{
    if (QFileInfo(to).exists() || QFileInfo(to).isSymLink())
        return false;
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(from).toStdString(),
                            QFile::encodeName(to).toStdString(), error);
    return !error;
}

// The n-th copy of the same second is "-n" after "local".
QString numbered_copy_name(const QString &file_name, const QDateTime &when, int n)
{
    const auto [stem, extension] = split_name(file_name);
    return stem + QStringLiteral(".conflict-") + when.toString(QStringLiteral("yyyyMMdd-HHmmss")) +
           QStringLiteral("-local") + (n > 1 ? QStringLiteral("-%1").arg(n) : QString()) +
           extension;
}

} // namespace

QString QRLConflictCopies::copy_name(const QString &file_name, const QDateTime &when)
{
    return numbered_copy_name(file_name, when, 1);
}

QString QRLConflictCopies::original_of(const QString &copy)
{
    const QFileInfo info(copy);
    const QString name = info.fileName();
    // This computer's naming, with "-2"... where two copies came in the same second.
    static const QRegularExpression ours(
        QStringLiteral("^(.+)\\.conflict-\\d{8}-\\d{6}-local(?:-\\d+)?(\\.[^.]*)?$"));
    if (const QRegularExpressionMatch match = ours.match(name); match.hasMatch())
        return info.dir().filePath(match.captured(1) + match.captured(2));
    // unison's, in folders synced before.
    const qsizetype mark = name.indexOf(QLatin1String(" (conflict"));
    const qsizetype close = mark < 0 ? -1 : name.indexOf(QLatin1Char(')'), mark);
    if (mark <= 0 || close < 0)
        return {};
    return info.dir().filePath(name.left(mark) + name.mid(close + 1));
}

QStringList QRLConflictCopies::adopt(const QString &root, const QString &relative,
                                     const QDateTime &when)
{
    const QFileInfo file(root + QLatin1Char('/') + relative);
    const auto [stem, extension] = split_name(file.fileName());
    const QDir dir = file.dir();
    const QStringList entries = dir.entryList({stem + QStringLiteral(" (conflict*)") + extension},
                                              QDir::Files | QDir::Dirs | QDir::Hidden |
                                                  QDir::System | QDir::NoDotAndDotDot);
    QStringList copies;
    for (const QString &entry : entries) {
        const QString from = dir.filePath(entry);
        if (entry.contains(QLatin1String("_was_deleted)")) && move_to(from, file.filePath())) {
            qrl_log(QStringLiteral("filesync: the box's %1 is back at its path").arg(relative));
            continue;
        }
        QString to = dir.filePath(copy_name(file.fileName(), when));
        for (int n = 2; QFileInfo(to).exists() || QFileInfo(to).isSymLink(); ++n)
            to = dir.filePath(numbered_copy_name(file.fileName(), when, n));
        copies << (move_to(from, to) ? to : from);
    }
    return copies;
}
