#include "QRLFileSyncReport.h"

#include "QRLOutputLines.h"

#include <QCoreApplication>
#include <QRegularExpression>

std::optional<QString> QRLFileSyncReport::error_message(const QString &line)
{
    static const QRegularExpression rule(QStringLiteral("[Ee]rror:(.*)$"));
    const QRegularExpressionMatch match = rule.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    const QString text = match.captured(1).trimmed();
    return text.left(1).toUpper() + text.mid(1);
}

bool QRLFileSyncReport::is_archive_error(const QString &line)
{
    return line.contains(QLatin1String("Warning: inconsistent state"), Qt::CaseInsensitive) ||
           line.contains(QLatin1String("on-disk archives are not identical"), Qt::CaseInsensitive);
}

bool QRLFileSyncReport::Failure::changed_meanwhile() const
{
    return cause.contains(QLatin1String("modified during synchronization"));
}

std::optional<qint64> QRLFileSyncReport::transferred_items(const QString &line)
{
    static const QRegularExpression rule(
        QStringLiteral("Synchronization complete at.*\\(([0-9,]+) items? transferred"));
    const QRegularExpressionMatch match = rule.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 items = match.captured(1).remove(QLatin1Char(',')).toLongLong(&ok);
    return ok ? std::optional<qint64>(items) : std::nullopt;
}

std::optional<qint64> QRLFileSyncReport::unsynced_items(const QString &line)
{
    static const QRegularExpression rule(
        QStringLiteral("items? transferred, ([0-9,]+) skipped, ([0-9,]+) failed"));
    const QRegularExpressionMatch match = rule.match(line);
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
    for (const QString &line : take_complete_lines(m_partial_line, chunk)) {
        // Progress text is redrawn with carriage returns: each stretch is a line of its own,
        // so a plan line that follows it is read like any other.
        for (const QString &part : line.split(QLatin1Char('\r')))
            read_line(part);
    }
}

void QRLFileSyncReport::read_line(const QString &line)
{
    // A conflict the box won shows in unison's plan as "<local change> <==== <box change> path".
    static const QRegularExpression conflict(
        QStringLiteral("^\\s*(?:changed|new file|new dir|new link|props|deleted)\\s+<====\\s+"
                       "(?:changed|new file|new dir|new link|props|deleted)\\s+(.+?)\\s*$"));
    // An item unison could not sync: "Failed [path]: Error in <what>:" (after progress text),
    // its cause ("No space left on device") on the next line.
    static const QRegularExpression failed(QStringLiteral("Failed \\[(.+?)\\]: (.*?):?\\s*$"));
    // An item it skipped, listed after the summary: "skipped: path (reason)", or, when it could
    // not even look at the item (the folder cannot be made: "File name too long"),
    // "skipped: path (Error in querying file information:" with the cause on the next line.
    // The reason is in the line's last parentheses: a name may hold some of its own.
    static const QRegularExpression skipped(
        QStringLiteral("^\\s*skipped:\\s*(.*?)\\s*\\(([^(]*?)\\s*$"));
    // A line of the plan: "new file ---->  path", "<---- changed  path", "changed <==== ...".
    static const QRegularExpression planned(QStringLiteral("\\s(?:---->|<----|====>|<====)\\s"));
    // A plan line's columns: the local change, the direction, the box's change, the path
    // ("changed  <==== changed    one.txt", "file     ---->            one.txt").
    static const QRegularExpression plan_item(
        QStringLiteral("^.{9}(---->|<----|====>|<====) .{11}(.+?)\\s*$"));
    // An item left as it is: "file     <=?=> file       path" (a side without it has no word).
    static const QRegularExpression undecided(
        QStringLiteral("^\\s*((?:new )?(?:file|dir|link)|changed|deleted|props)?\\s*<=\\?=>\\s*"
                       "((?:new )?(?:file|dir|link)|changed|deleted|props)?\\s+(.+?)\\s*$"));
    // A detail line of such an item: "local        : unchanged dir      modified on ...".
    static const QRegularExpression detail(
        QStringLiteral("^\\S.*?\\s:\\s+(?:unchanged |changed |new )?dir\\b"));

    if (!m_error) {
        m_error = error_message(line);
        m_archive_error = m_error && is_archive_error(line);
    }
    if (const std::optional<qint64> items = transferred_items(line))
        m_transferred = items;
    if (const std::optional<qint64> items = unsynced_items(line))
        m_unsynced = items;
    if (line.contains(QLatin1String("has been completely emptied")))
        m_emptied = true;
    if (line.contains(QLatin1String("No archive files were found")))
        m_no_archives = true;
    if (!m_detailed_path.isEmpty() && detail.match(line).hasMatch() &&
        !m_folders.contains(m_detailed_path))
        m_folders << m_detailed_path;
    if (const QRegularExpressionMatch probe = undecided.match(line); probe.hasMatch()) {
        const bool here = !probe.captured(1).isEmpty();
        const bool there = !probe.captured(2).isEmpty();
        (here && there ? m_differences.both
         : here        ? m_differences.here_only
                       : m_differences.box_only)++;
        m_detailed_path = probe.captured(3);
        return;
    }
    if (line.contains(QLatin1String("[END] "))) {
        ++m_done;
    } else if (!line.contains(QLatin1String("[BGN] ")) && planned.match(line).hasMatch()) {
        ++m_planned;
        m_detailed_path.clear(); // the details that follow are another item's
        if (const QRegularExpressionMatch item = plan_item.match(line); item.hasMatch())
            (item.captured(1).startsWith(QLatin1Char('<')) ? m_written_here : m_written_to_box)
                << item.captured(2);
    }
    const QRegularExpressionMatch failure = failed.match(line);
    const QRegularExpressionMatch skip = failure.hasMatch() ? failure : skipped.match(line);
    if (!m_failed_path.isNull()) {
        const QString cause = skip.hasMatch() ? QString() : unsynced_cause(line);
        m_failures << Failure{m_failed_path, cause.isEmpty() ? m_failed_reason : cause};
        m_failed_path.clear();
    }
    if (failure.hasMatch()) {
        m_failed_path = failure.captured(1);
        m_failed_reason = failure.captured(2);
        return;
    }
    if (skip.hasMatch() && skip.captured(2).contains(QLatin1String("nodeletion"))) {
        m_deletions << skip.captured(1); // held back, not failed
        return;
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
            m_failures << Failure{path, unsynced_cause(reason)};
        }
        return;
    }
    const QRegularExpressionMatch match = conflict.match(line);
    if (match.hasMatch())
        m_conflicts << match.captured(1);
}

void QRLFileSyncReport::finish()
{
    read(QStringLiteral("\n"));
    if (!m_failed_path.isNull()) {
        m_failures << Failure{m_failed_path, m_failed_reason};
        m_failed_path.clear();
    }
}
