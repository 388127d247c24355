#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What one unison run says about itself: the rules for its error, summary and cause lines, and
// the reader of its report lines (fed the run's output in chunks however they are cut).
class QRLFileSyncReport
{
public:
    // The error rule: the rest of the line after the first "error:" / "Error:", trimmed, with
    // the first character upper case and the others lower case; none without such a line.
    static std::optional<QString> error_message(const QString &chunk);
    // Whether an error is about unison's archives (the next run then ignores them).
    static bool is_archive_error(const QString &chunk);
    // The completion rule: N of "Synchronization complete at ... (N item(s) transferred";
    // none without it. N may contain thousands separators (1,234).
    static std::optional<qint64> transferred_items(const QString &chunk);
    // The items the summary says were skipped or failed; none without a summary.
    static std::optional<qint64> unsynced_items(const QString &chunk);
    // Why an item was not synced, from the line unison gives the cause on, without the system
    // call and path it adds ("File name too long [lstat(...)]" gives "File name too long").
    static QString unsynced_cause(const QString &line);

    // Reads the complete lines of a chunk; the rest waits for the next chunk.
    void read(const QString &chunk);
    // The run ended: reads what is left and closes an item still waiting for its cause.
    void finish();

    // Conflicts the box won (paths relative to the local folder).
    const QStringList &conflicts() const { return m_conflicts; }
    // Items unison could not sync, as "path: cause".
    const QStringList &failures() const { return m_failures; }
    // What the run would have deleted (held back by -nodeletion).
    const QStringList &deletions() const { return m_deletions; }
    // unison refused the run: one side was emptied.
    bool emptied() const { return m_emptied; }
    // The items the run's plan lists, and those it has finished so far.
    int items_planned() const { return m_planned; }
    int items_done() const { return m_done; }
    // unison had no record of an earlier sync of the two sides.
    bool no_archives() const { return m_no_archives; }
    // What a probe found different: items only here, only in the box, and on both sides.
    struct Differences
    {
        int here_only = 0;
        int box_only = 0;
        int both = 0;
    };
    Differences differences() const { return m_differences; }

private:
    QString m_partial_line;
    QStringList m_conflicts;
    QStringList m_failures;
    // The last item unison gave up on waits for its cause on the next line.
    QString m_failed_path;
    QString m_failed_reason;
    QStringList m_deletions;
    bool m_emptied = false;
    int m_planned = 0;
    int m_done = 0;
    bool m_no_archives = false;
    Differences m_differences;
};
