#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What one unison run says about itself, read line by line from its output (both streams, fed
// in chunks however they are cut; text redrawn with carriage returns counts as lines of its
// own): its error, summary, plan, the items it gave up on or held back, and what a probe found.
class QRLFileSyncReport
{
public:
    // The rules for one line.
    // The error rule: the rest of the line after the first "error:" / "Error:", trimmed, with
    // its first character upper case (paths and names keep their case); none without it.
    static std::optional<QString> error_message(const QString &line);
    // Whether an error is about unison's archives (the next run then ignores them).
    static bool is_archive_error(const QString &line);
    // The completion rule: N of "Synchronization complete at ... (N item(s) transferred";
    // none without it. N may contain thousands separators (1,234).
    static std::optional<qint64> transferred_items(const QString &line);
    // The items the summary says were skipped or failed; none without a summary.
    static std::optional<qint64> unsynced_items(const QString &line);
    // Why an item was not synced, from the line unison gives the cause on, without the system
    // call and path it adds ("File name too long [lstat(...)]" gives "File name too long").
    static QString unsynced_cause(const QString &line);

    // Reads the complete lines of a chunk; the rest waits for the next chunk.
    void read(const QString &chunk);
    // The run ended: reads what is left and closes an item still waiting for its cause.
    void finish();

    // An item unison could not sync.
    struct Failure
    {
        QString path;
        QString cause;
        // Written to while unison copied it: no fault, the next run takes the finished file.
        bool changed_meanwhile() const;
        QString text() const { return path + QStringLiteral(": ") + cause; }
        bool operator==(const Failure &) const = default;
    };

    // The run's first error line, and whether it was about the archives.
    const std::optional<QString> &error() const { return m_error; }
    bool archive_error() const { return m_archive_error; }
    // The summary: items transferred, and skipped + failed (none before it came).
    std::optional<qint64> transferred() const { return m_transferred; }
    std::optional<qint64> unsynced() const { return m_unsynced; }
    // Conflicts the box won (paths relative to the local folder).
    const QStringList &conflicts() const { return m_conflicts; }
    const QList<Failure> &failures() const { return m_failures; }
    // What the run would have deleted (held back by -nodeletion).
    const QStringList &deletions() const { return m_deletions; }
    // The items left as they are whose details show a folder on one side (a deleted folder).
    const QStringList &folders() const { return m_folders; }
    // unison refused the run: one side was emptied.
    bool emptied() const { return m_emptied; }
    // The paths the run's plan writes (copies, replaces or deletes) here and in the box, in
    // plan order.
    const QStringList &written_here() const { return m_written_here; }
    const QStringList &written_to_box() const { return m_written_to_box; }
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
        bool operator==(const Differences &) const = default;
    };
    Differences differences() const { return m_differences; }

private:
    void read_line(const QString &line);

    QString m_partial_line;
    std::optional<QString> m_error;
    bool m_archive_error = false;
    std::optional<qint64> m_transferred;
    std::optional<qint64> m_unsynced;
    QStringList m_conflicts;
    QList<Failure> m_failures;
    // The last item unison gave up on waits for its cause on the next line.
    QString m_failed_path;
    QString m_failed_reason;
    QStringList m_deletions;
    // The item whose detail lines ("local : unchanged dir ...") follow.
    QString m_detailed_path;
    QStringList m_folders;
    bool m_emptied = false;
    QStringList m_written_here;
    QStringList m_written_to_box;
    int m_planned = 0;
    int m_done = 0;
    bool m_no_archives = false;
    Differences m_differences;
};
