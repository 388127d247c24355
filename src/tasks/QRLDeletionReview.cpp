#include "QRLDeletionReview.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void QRLDeletionReview::Window::add(const QDateTime &at, qint64 files)
{
    // What fell out of the window is forgotten (it cannot come back into it).
    m_made.removeIf([&](const QPair<QDateTime, qint64> &made) {
        return made.first < at.addSecs(-std::chrono::seconds(WINDOW).count());
    });
    m_made.append({at, files});
}

qint64 QRLDeletionReview::Window::files_since(const QDateTime &now) const
{
    const QDateTime start = now.addSecs(-std::chrono::seconds(WINDOW).count());
    qint64 files = 0;
    for (const auto &[at, count] : m_made) {
        if (at > start)
            files += count;
    }
    return files;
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
        const qint64 files = here + on_box + inputs.recent_files;
        // The tree before them: what is here now, what was deleted here (still in the box) and
        // what the window's runs deleted.
        const qint64 tree = inputs.local_files + on_box + inputs.recent_files;
        const bool most_of_the_tree =
            inputs.local_files >= 0 && files >= MIN_FILES_FOR_SHARE && files * 2 > tree;
        if (unknown_here + unknown_on_box == 0 && files <= inputs.threshold && !most_of_the_tree) {
            decision.action = Action::Delete;
            decision.run = held.delete_run();
            decision.files = here + on_box;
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
    const QString what =
        parts.size() == 2 ? tr("%1 and %2").arg(parts[0], parts[1]) : parts.join(QString());
    decision.reason =
        inputs.recent_files > 0
            ? tr("The sync would delete %1, after %2 deleted in the last hour; nothing was "
                 "deleted yet.")
                  .arg(what, amount_text(inputs.recent_files, 0))
            : tr("The sync would delete %1; nothing was deleted yet.").arg(what);
    return decision;
}

namespace {

// The files below the folder open at `fd` (closed here), each folder below it recorded in
// `counts` under its relative path; -1 when some folder below could not be read (that folder and
// those above it are left out: their size is not known). Reads the entries' types from the
// directory itself, so a file costs no stat: a tree of 100,000 files takes about 75 ms where
// QDirIterator takes 175. Symbolic links are not followed (unison syncs a link as a link).
qint64 count_below(int fd, const QString &relative, QRLDeletionReview::FolderCounts &counts)
{
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return -1;
    }
    qint64 files = 0;
    bool known = true;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) { // file systems that do not say
            struct stat info;
            if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                known = false;
                continue;
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        if (type != DT_DIR) {
            ++files;
            continue;
        }
        const QString path = relative.isEmpty()
                                 ? QFile::decodeName(name)
                                 : relative + QLatin1Char('/') + QFile::decodeName(name);
        const int child =
            ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const qint64 below = child < 0 ? -1 : count_below(child, path, counts);
        if (below < 0) {
            known = false;
            continue;
        }
        counts.insert(path, below);
        files += below;
    }
    ::closedir(dir);
    return known ? files : -1;
}

} // namespace

QRLDeletionReview::FolderCounts QRLDeletionReview::count_folders(const QString &root)
{
    FolderCounts counts;
    const int fd = ::open(QFile::encodeName(root).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        const qint64 files = count_below(fd, QString(), counts);
        if (files >= 0)
            counts.insert(QString(), files);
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
                FolderCounts below;
                const int fd = ::open(QFile::encodeName(local).constData(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                const qint64 files = fd < 0 ? -1 : count_below(fd, QString(), below);
                // An empty folder is one item; one that cannot be read all is of unknown size.
                item.files = files < 0 ? 0 : std::max<qint64>(files, 1);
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
