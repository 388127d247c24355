#pragma once

#include "QRLFileSyncRun.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>

// What happens to the deletions a plain run held back (-nodeletion): none, all made by a run
// right after it, or all waiting for the user. Every file a run deletes is kept for a while
// (QRLFileSyncBackups), so the guard is there for accidents, not for work. The deletions wait
// when:
//   - one side was emptied while the other was not (a wiped or unmounted folder);
//   - together with those made in the last WINDOW, they come to more than `threshold` files
//     (1,000), so that an accident spread over several runs is caught as one;
//   - together with those of the last WINDOW, they are more than half of the tree (the files
//     here plus those deleted here and still in the box), counted from MIN_FILES_FOR_SHARE
//     files on, so that deleting two of three files in a small folder is work, not an
//     accident;
//   - a deleted folder's size is not known.
// A deleted folder counts as the files below it on the side that still has it. What the user
// chose to delete does not count towards the window.
class QRLDeletionReview
{
    Q_DECLARE_TR_FUNCTIONS(QRLDeletionReview)

public:
    static constexpr qint64 MAX_FILES = 1000;
    static constexpr qint64 MIN_FILES_FOR_SHARE = 10;
    static constexpr std::chrono::minutes WINDOW{60};

    // The deletions made by themselves recently.
    class Window
    {
    public:
        void add(const QDateTime &at, qint64 files);
        // Files deleted after now - WINDOW.
        qint64 files_since(const QDateTime &now) const;
        void clear() { m_made.clear(); }

    private:
        QList<QPair<QDateTime, qint64>> m_made;
    };

    // One path a run would delete.
    struct Item
    {
        QString path;      // relative to the folder
        bool here = false; // still on this computer: deleted on the box, to be deleted here
        // The files at the path on the side that still has it (a file: 1); 0: a folder whose
        // files are not known.
        qint64 files = 1;
        bool operator==(const Item &) const = default;
    };
    struct Inputs
    {
        QList<Item> items;
        bool emptied = false;     // unison refused the run: one side was emptied
        bool local_empty = false; // emptied: this computer's side is the empty one
        qint64 threshold = MAX_FILES;
        // The files in the local folder now (-1: not known, the share is then not judged).
        qint64 local_files = -1;
        // Files deleted by themselves within the last WINDOW.
        qint64 recent_files = 0;
    };
    // What waits for the user, and how the choice turns into runs.
    struct Held
    {
        QStringList to_box, to_local;
        bool emptied = false;
        bool local_empty = false;
        bool operator==(const Held &) const = default;
        // go_ahead: one run that deletes what waits.
        QRLFileSyncRun delete_run() const;
        // restore: runs that copy it back from the side that still has it.
        QList<QRLFileSyncRun> restore_runs(const QString &local_root,
                                           const QString &remote_root) const;
    };
    enum class Action { Nothing, Delete, Wait };
    struct Decision
    {
        Action action = Action::Nothing;
        QRLFileSyncRun run; // Delete
        qint64 files = 0;   // Delete: the files it deletes
        Held held;          // Wait
        QString reason;     // Wait: what the user is told
    };

    static Decision decide(const Inputs &inputs);

    // Every folder below root (relative path) with the number of files below it, at any depth,
    // and root itself under ""; a folder whose files could not all be read is left out.
    using FolderCounts = QHash<QString, qint64>;
    static FolderCounts count_folders(const QString &root);
    // The items of a run's deletions: a path still in the local folder is counted there; one
    // gone from it by the folder counts of the last run (a folder they do not know: 0).
    static QList<Item> items_for(const QString &local_root, const QStringList &deletions,
                                 const QStringList &folders, const FolderCounts &counts);
};
