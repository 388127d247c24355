#include "QRLFileSyncReport.h"

#include "QRLOutputLines.h"

#include <QCoreApplication>
#include <QRegularExpression>

std::optional<QString> QRLFileSyncReport::error_message(const QString &chunk)
{
    static const QRegularExpression rule(QStringLiteral("[Ee]rror:(.*)$"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = rule.match(chunk);
    if (!match.hasMatch())
        return std::nullopt;
    const QString text = match.captured(1).trimmed();
    return text.left(1).toUpper() + text.mid(1).toLower();
}

bool QRLFileSyncReport::is_archive_error(const QString &chunk)
{
    return chunk.contains(QLatin1String("Warning: inconsistent state"), Qt::CaseInsensitive) ||
           chunk.contains(QLatin1String("on-disk archives are not identical"), Qt::CaseInsensitive);
}

std::optional<qint64> QRLFileSyncReport::transferred_items(const QString &chunk)
{
    static const QRegularExpression rule(
        QStringLiteral("Synchronization complete at.*\\(([0-9,]+) items? transferred"));
    const QRegularExpressionMatch match = rule.match(chunk);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 items = match.captured(1).remove(QLatin1Char(',')).toLongLong(&ok);
    return ok ? std::optional<qint64>(items) : std::nullopt;
}

std::optional<qint64> QRLFileSyncReport::unsynced_items(const QString &chunk)
{
    static const QRegularExpression rule(
        QStringLiteral("items? transferred, ([0-9,]+) skipped, ([0-9,]+) failed"));
    const QRegularExpressionMatch match = rule.match(chunk);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).remove(QLatin1Char(',')).toLongLong() +
           match.captured(2).remove(QLatin1Char(',')).toLongLong();
}

QString QRLFileSyncReport::unsynced_cause(const QString &line)
{
    QString cause = line.trimmed();
    // The ")" that closes a skipped item's reason.
    if (cause.endsWith(QLatin1Char(')')) &&
        cause.count(QLatin1Char(')')) > cause.count(QLatin1Char('(')))
        cause.chop(1);
    // The system call and the path it was given: "File name too long [lstat(/home/...)]".
    const qsizetype detail = cause.indexOf(QLatin1String(" ["));
    if (detail > 0 && cause.endsWith(QLatin1Char(']')))
        cause.truncate(detail);
    return cause.trimmed();
}

void QRLFileSyncReport::read(const QString &chunk)
{
    // A conflict the box won shows in unison's plan as "<local change> <==== <box change> path".
    static const QRegularExpression conflict(
        QStringLiteral("^\\s*(?:changed|new file|new dir|new link|props|deleted)\\s+<====\\s+"
                       "(?:changed|new file|new dir|new link|props|deleted)\\s+(.+?)\\s*$"));
    const QStringList lines = take_complete_lines(m_partial_line, chunk);
    // An item unison could not sync: "Failed [path]: Error in <what>:" (after progress text
    // redrawn with carriage returns), its cause ("No space left on device") on the next line.
    static const QRegularExpression failed(QStringLiteral("Failed \\[(.+?)\\]: (.*?):?\\s*$"));
    // An item it skipped, listed after the summary: "skipped: path (reason)", or, when it could
    // not even look at the item (the folder cannot be made: "File name too long"),
    // "skipped: path (Error in querying file information:" with the cause on the next line.
    // The reason is in the line's last parentheses: a name may hold some of its own.
    static const QRegularExpression skipped(
        QStringLiteral("^\\s*skipped:\\s*(.*?)\\s*\\(([^(]*?)\\s*$"));
    // A line of the plan: "new file ---->  path", "<---- changed  path", "changed <==== ...".
    static const QRegularExpression planned(QStringLiteral("\\s(?:---->|<----|====>|<====)\\s"));
    // An item a probe leaves as it is: "file     <=?=> file       path" (a side without it has
    // no word).
    static const QRegularExpression undecided(
        QStringLiteral("^\\s*((?:new )?(?:file|dir|link)|changed|deleted|props)?\\s*<=\\?=>\\s*"
                       "((?:new )?(?:file|dir|link)|changed|deleted|props)?\\s+(.+?)\\s*$"));
    for (const QString &line : lines) {
        if (line.contains(QLatin1String("has been completely emptied")))
            m_emptied = true;
        if (line.contains(QLatin1String("No archive files were found")))
            m_no_archives = true;
        if (const QRegularExpressionMatch probe = undecided.match(line); probe.hasMatch()) {
            const bool here = !probe.captured(1).isEmpty();
            const bool there = !probe.captured(2).isEmpty();
            (here && there ? m_differences.both
             : here        ? m_differences.here_only
                           : m_differences.box_only)++;
            continue;
        }
        // Progress text redrawn with carriage returns may come first.
        if (line.contains(QLatin1String("[END] ")))
            ++m_done;
        else if (!line.contains(QLatin1String("[BGN] ")) && planned.match(line).hasMatch())
            ++m_planned;
        const QRegularExpressionMatch failure = failed.match(line);
        const QRegularExpressionMatch skip = failure.hasMatch() ? failure : skipped.match(line);
        if (!m_failed_path.isNull()) {
            const QString cause = skip.hasMatch() ? QString() : unsynced_cause(line);
            m_failures << m_failed_path + QStringLiteral(": ") +
                              (cause.isEmpty() ? m_failed_reason : cause);
            m_failed_path.clear();
        }
        if (failure.hasMatch()) {
            m_failed_path = failure.captured(1);
            m_failed_reason = failure.captured(2);
            continue;
        }
        if (skip.hasMatch() && skip.captured(2).contains(QLatin1String("nodeletion"))) {
            m_deletions << skip.captured(1); // held back, not failed
            continue;
        }
        if (skip.hasMatch()) {
            const QString path =
                skip.captured(1).isEmpty()
                    ? QCoreApplication::translate("QRLFileSyncReport", "the box's folder")
                    : skip.captured(1);
            QString reason = skip.captured(2);
            if (reason.endsWith(QLatin1Char(':'))) {
                reason.chop(1);
                m_failed_path = path; // the cause follows
                m_failed_reason = reason;
            } else {
                m_failures << path + QStringLiteral(": ") + unsynced_cause(reason);
            }
            continue;
        }
        const QRegularExpressionMatch match = conflict.match(line);
        if (match.hasMatch())
            m_conflicts << match.captured(1);
    }
}

void QRLFileSyncReport::finish()
{
    read(QStringLiteral("\n"));
    if (!m_failed_path.isNull()) {
        m_failures << m_failed_path + QStringLiteral(": ") + m_failed_reason;
        m_failed_path.clear();
    }
}
