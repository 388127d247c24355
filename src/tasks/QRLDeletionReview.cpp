#include "QRLDeletionReview.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

namespace {

// "3 files", "1 file and 2 folders": files counted, and folders whose files are not known.
QString amount_text(qint64 files, qint64 folders)
{
    QStringList parts;
    if (files > 0)
        parts << (files == 1 ? QRLDeletionReview::tr("1 file")
                             : QRLDeletionReview::tr("%1 files").arg(files));
    if (folders > 0)
        parts << (folders == 1 ? QRLDeletionReview::tr("1 folder")
                               : QRLDeletionReview::tr("%1 folders").arg(folders));
    return parts.size() == 2 ? QRLDeletionReview::tr("%1 and %2").arg(parts[0], parts[1])
                             : parts.join(QString());
}

} // namespace

QRLFileSyncRun QRLDeletionReview::Held::delete_run() const
{
    return QRLFileSyncRun{QRLFileSyncRun::Delete, QString(),
                          emptied ? QStringList() : to_box + to_local, emptied};
}

QList<QRLFileSyncRun> QRLDeletionReview::Held::restore_runs(const QString &local_root,
                                                            const QString &remote_root) const
{
    if (emptied)
        return {QRLFileSyncRun{QRLFileSyncRun::Restore, local_empty ? remote_root : local_root,
                               QStringList(), true}};
    QList<QRLFileSyncRun> runs;
    if (!to_local.isEmpty())
        runs << QRLFileSyncRun{QRLFileSyncRun::Restore, local_root, to_local, false};
    if (!to_box.isEmpty())
        runs << QRLFileSyncRun{QRLFileSyncRun::Restore, remote_root, to_box, false};
    return runs;
}

QRLDeletionReview::Decision QRLDeletionReview::decide(const Inputs &inputs)
{
    Decision decision;
    Held held;
    held.emptied = inputs.emptied;
    held.local_empty = inputs.emptied && inputs.local_empty;
    qint64 here = 0, on_box = 0;                 // files counted on each side
    qint64 unknown_here = 0, unknown_on_box = 0; // folders of unknown size
    if (!inputs.emptied) {
        for (const Item &item : inputs.items) {
            (item.here ? held.to_local : held.to_box) << item.path;
            qint64 &files = item.here ? here : on_box;
            qint64 &unknown = item.here ? unknown_here : unknown_on_box;
            if (item.files > 0)
                files += item.files;
            else
                ++unknown;
        }
        if (held.to_box.isEmpty() && held.to_local.isEmpty())
            return decision;
        if (unknown_here + unknown_on_box == 0 && here + on_box <= inputs.threshold) {
            decision.action = Action::Delete;
            decision.run = held.delete_run();
            return decision;
        }
    }
    decision.action = Action::Wait;
    decision.held = held;
    if (held.emptied) {
        decision.reason = held.local_empty
                              ? tr("This computer's folder is empty but the box's is not; "
                                   "nothing was deleted on the box.")
                              : tr("The box's folder is empty but this computer's is not; "
                                   "nothing was deleted here.");
        return decision;
    }
    QStringList parts;
    // Deleted here: the files go on the box, and the other way round.
    if (on_box + unknown_on_box > 0)
        parts << tr("%1 on the box").arg(amount_text(on_box, unknown_on_box));
    if (here + unknown_here > 0)
        parts << tr("%1 on this computer").arg(amount_text(here, unknown_here));
    decision.reason = tr("The sync would delete %1; nothing was deleted yet.")
                          .arg(parts.size() == 2 ? tr("%1 and %2").arg(parts[0], parts[1])
                                                 : parts.join(QString()));
    return decision;
}

QRLDeletionReview::FolderCounts QRLDeletionReview::count_folders(const QString &root)
{
    FolderCounts counts;
    const QDir base(root);
    // Symbolic links are not followed: unison syncs a link as a link.
    QDirIterator it(root,
                    QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = base.relativeFilePath(it.next());
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            if (!counts.contains(relative))
                counts.insert(relative, 0); // an empty folder is known too
            continue;
        }
        for (qsizetype slash = relative.indexOf(QLatin1Char('/')); slash > 0;
             slash = relative.indexOf(QLatin1Char('/'), slash + 1))
            ++counts[relative.left(slash)];
    }
    return counts;
}

QList<QRLDeletionReview::Item> QRLDeletionReview::items_for(const QString &local_root,
                                                            const QStringList &deletions,
                                                            const QStringList &folders,
                                                            const FolderCounts &counts)
{
    QList<Item> items;
    for (const QString &path : deletions) {
        const QString local = local_root + QLatin1Char('/') + path;
        Item item{path, QFileInfo::exists(local), 1};
        if (item.here) {
            if (QFileInfo(local).isDir() && !QFileInfo(local).isSymLink()) {
                qint64 files = 0;
                QDirIterator it(local, QDir::Files | QDir::Hidden | QDir::System,
                                QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    it.next();
                    ++files;
                }
                item.files = std::max<qint64>(files, 1); // an empty folder is one item
            }
        } else if (counts.contains(path)) {
            item.files = std::max<qint64>(counts.value(path), 1);
        } else if (folders.contains(path)) {
            item.files = 0; // a folder on the box whose files were never counted here
        }
        items << item;
    }
    return items;
}
