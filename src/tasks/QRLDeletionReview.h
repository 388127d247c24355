#pragma once

#include "QRLFileSyncRun.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// What happens to the deletions a plain run held back (-nodeletion): none, all made by a run
// right after it (up to the threshold's number of files), or all waiting for the user (more,
// a folder of unknown size, or one side emptied while the other is not). A deleted folder
// counts as the files below it on the side that still has it.
class QRLDeletionReview
{
    Q_DECLARE_TR_FUNCTIONS(QRLDeletionReview)

public:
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
        qint64 threshold = 50;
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
        Held held;          // Wait
        QString reason;     // Wait: what the user is told
    };

    static Decision decide(const Inputs &inputs);

    // Every folder below root (relative path) with the number of files below it, at any depth;
    // a folder whose files could not all be read is left out.
    using FolderCounts = QHash<QString, qint64>;
    static FolderCounts count_folders(const QString &root);
    // The items of a run's deletions: a path still in the local folder is counted there; one
    // gone from it by the folder counts of the last run (a folder they do not know: 0).
    static QList<Item> items_for(const QString &local_root, const QStringList &deletions,
                                 const QStringList &folders, const FolderCounts &counts);
};
