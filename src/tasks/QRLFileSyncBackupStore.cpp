/*
 * Lists, prunes and puts back the files that sync runs kept, in a folder here and in one on the
 * box reached over ssh. Each public operation queues a piece of work that runs on a pool thread
 * and returns a Read; back on the main thread take() stores it, the operation's callback runs and
 * the next piece starts. One piece runs at a time, so each begins from the entries the one before
 * it left. The helpers above the class methods block on disk and ssh and touch no member of the
 * store.
 */
#include "QRLFileSyncBackupStore.h"

#include "QRLBoxSSH.h"
#include "QRLLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QThreadPool>

#include <algorithm>

using Side = QRLFileSyncBackups::Side;

namespace {

// The box's side, from its home. Paths arrive on standard input, NUL-separated.
const QString LIST_SCRIPT =
    QStringLiteral("cd %1 2>/dev/null || exit 0; "
                   "find . -mindepth 2 -path './%2*' -type f "
                   "-printf '%s %P\\0'")
        .arg(QRLFileSyncBackups::BOX_FOLDER, QRLFileSyncBackups::RUN_PREFIX);
// With -r an empty list runs no rm, and -- keeps a path that starts with a dash from being read as
// an option. find's -delete works depth first, so a folder left empty by the removal of its
// subfolders goes in the same pass. A missing backup folder counts as success.
const QString REMOVE_SCRIPT =
    QStringLiteral("cd %1 2>/dev/null || exit 0; xargs -0 -r rm -f --; "
                   "find . -mindepth 1 -path './%2*' -type d -empty -delete")
        .arg(QRLFileSyncBackups::BOX_FOLDER, QRLFileSyncBackups::RUN_PREFIX);
// Pairs of kept path and target path; a target that is taken is left alone (never overwritten).
const QString PUT_BACK_SCRIPT =
    QStringLiteral(
        "xargs -0 -r -n 2 sh -c 'dst=\"workspace/$2\"; "
        "if [ -e \"$dst\" ] || [ -L \"$dst\" ]; then echo \"$2: taken\" >&2; exit 1; fi; "
        "mkdir -p \"$(dirname \"$dst\")\" && mv -n \"%1/$1\" \"$dst\" && [ ! -e \"%1/$1\" ] || "
        "{ echo \"$2: not moved\" >&2; exit 1; }' sh")
        .arg(QRLFileSyncBackups::BOX_FOLDER);

// error is filled when ok is false; out then still holds whatever the script printed before it
// failed.
struct BoxResult
{
    bool ok = false;
    QByteArray out;
    QString error;
};

// Runs one script on the box and blocks until it ends or box.timeout has passed, so it belongs on
// a pool thread and not on the main one.
BoxResult in_box(const QRLFileSyncBackupStore::Box &box, const QString &script,
                 const QByteArray &input = {})
{
    QProcess ssh;
    ssh.start(QRLBoxSSH::executable(QStringLiteral("quarlo-ssh")),
              box.ssh_arguments + QStringList{QStringLiteral("--"), script});
    BoxResult result;
    if (!ssh.waitForStarted()) {
        result.error = QStringLiteral("ssh could not be started");
        return result;
    }
    ssh.write(input);
    // End of input is what lets xargs in the scripts finish; with the channel open it would wait
    // until the timeout.
    ssh.closeWriteChannel();
    if (!ssh.waitForFinished(int(box.timeout.count()))) {
        // The second wait lets the killed process end before the QProcess is destroyed.
        ssh.kill();
        ssh.waitForFinished();
        result.error = QStringLiteral("the box did not answer");
        return result;
    }
    result.out = ssh.readAllStandardOutput();
    // The exit code means something only after a normal exit, so a crashed ssh is ruled out first.
    result.ok = ssh.exitStatus() == QProcess::NormalExit && ssh.exitCode() == 0;
    if (!result.ok)
        result.error = QString::fromLocal8Bit(ssh.readAllStandardError()).trimmed();
    return result;
}

// Every item ends in a NUL, the last one too, so names with spaces or line breaks arrive whole.
// The pair r/a.txt and a.txt becomes r/a.txt\0a.txt\0, which xargs -n 2 hands over as $1 and $2.
QByteArray nul_separated(const QStringList &items)
{
    QByteArray bytes;
    for (const QString &item : items)
        bytes += item.toUtf8() + '\0';
    return bytes;
}

// Removes the empty folders below root (not root).
void remove_empty_folders(const QString &root)
{
    const QFileInfoList folders =
        QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &folder : folders) {
        // Following a link would lead the clean-up into folders outside root.
        if (folder.isSymLink())
            continue;
        // Children go first, so a folder that held only empty folders is empty itself by the time
        // of its rmdir. rmdir refuses a folder that still has something in it, which is why
        // nothing is checked beforehand.
        remove_empty_folders(folder.filePath());
        QDir(root).rmdir(folder.fileName());
    }
}

} // namespace

// What a piece of work brings back to the main thread. put_back is set by the put_back() operation
// alone; its callback uses that to tell a result from none.
struct QRLFileSyncBackupStore::Read
{
    QList<Entry> entries;
    QString box_error;
    std::optional<PutBack> put_back;
};

namespace {

// A box that fails to list does not fail the whole read: the local entries are returned and
// box_error says why the others are absent. Without a box, box_error stays empty.
QRLFileSyncBackupStore::Read read_both(const QString &local_root,
                                       const std::optional<QRLFileSyncBackupStore::Box> &box)
{
    QRLFileSyncBackupStore::Read read;
    read.entries = QRLFileSyncBackups::read_local(local_root);
    if (box) {
        const BoxResult listed = in_box(*box, LIST_SCRIPT);
        if (listed.ok)
            read.entries += QRLFileSyncBackups::read_listing(listed.out);
        else
            read.box_error = listed.error;
    }
    QRLFileSyncBackups::sort(read.entries);
    return read;
}

// What one run kept on both sides (its folder's name is one of ours: it goes into the script).
QRLFileSyncBackupStore::Read read_run(const QString &local_root, const QString &run,
                                      const std::optional<QRLFileSyncBackupStore::Box> &box)
{
    QRLFileSyncBackupStore::Read read;
    read.entries = QRLFileSyncBackups::read_local(local_root, run);
    if (box && QRLFileSyncBackups::time_of(run)) {
        // find starts inside the run's folder here, so the run's name is put back in front of each
        // path. A 12-byte a/b.txt of run R is printed as "12 R/a/b.txt", the same form LIST_SCRIPT
        // gives, and both listings can go through read_listing().
        const BoxResult listed = in_box(*box, QStringLiteral("cd %1/%2 2>/dev/null || exit 0; "
                                                             "find . -type f -printf '%s %2/%P\\0'")
                                                  .arg(QRLFileSyncBackups::BOX_FOLDER, run));
        if (listed.ok)
            read.entries += QRLFileSyncBackups::read_listing(listed.out);
        else
            read.box_error = listed.error;
    }
    return read;
}

// Removes what retention drops from `entries` on both sides; what is left.
QList<QRLFileSyncBackups::Entry> drop_expired(const QList<QRLFileSyncBackups::Entry> &entries,
                                              const QString &root,
                                              const std::optional<QRLFileSyncBackupStore::Box> &box,
                                              const QRLFileSyncBackups::Limits &limits)
{
    const QList<QRLFileSyncBackups::Entry> dropped =
        QRLFileSyncBackups::expired(entries, QDateTime::currentDateTimeUtc(), limits);
    if (dropped.isEmpty())
        return entries;
    QStringList on_box;
    // Starts with everything and loses an entry as it is dropped. Box entries leave only after the
    // script succeeded; after a failure they stay listed and come up again at the next clean-up.
    QList<QRLFileSyncBackups::Entry> left = entries;
    for (const QRLFileSyncBackups::Entry &entry : dropped) {
        if (entry.side == Side::Here) {
            QFile::remove(root + QLatin1Char('/') + entry.stored);
            left.removeOne(entry);
        } else if (box && QRLFileSyncBackups::is_contained(entry.stored)) {
            // The path goes to rm on the box, so one that leads out of the backup folder is not
            // sent. Without a box its entries are passed over and stay in the list.
            on_box << entry.stored;
        }
    }
    remove_empty_folders(root);
    if (!on_box.isEmpty()) {
        // box has a value here, since on_box is filled only when it does.
        const BoxResult removed = in_box(*box, REMOVE_SCRIPT, nul_separated(on_box));
        if (removed.ok) {
            left.removeIf([&](const QRLFileSyncBackups::Entry &entry) {
                return entry.side == Side::Box && on_box.contains(entry.stored);
            });
        } else {
            qrl_log(QStringLiteral("filesync: kept files in the box not cleaned up: ") +
                    removed.error);
        }
    }
    qrl_log(QStringLiteral("filesync: %1 kept files past their time or over the limits dropped")
                .arg(dropped.size()));
    return left;
}

} // namespace

QRLFileSyncBackupStore::QRLFileSyncBackupStore(const QString &local_root, const QString &folder,
                                               QObject *parent)
    : QObject(parent), m_local_root(local_root), m_folder(folder)
{
    // Needed for PutBack to be carried by a queued connection to put_back_done().
    qRegisterMetaType<PutBack>();
}

QRLFileSyncBackupStore::~QRLFileSyncBackupStore() = default;

void QRLFileSyncBackupStore::refresh(const std::optional<Box> &box, std::function<void()> then)
{
    // The work runs on another thread, where the store may already be gone, so it captures copies
    // and not this.
    const QString root = m_local_root;
    enqueue([root, box](const QList<Entry> &) { return read_both(root, box); },
            [then = std::move(then)](const Read &) {
                if (then)
                    then();
            });
}

void QRLFileSyncBackupStore::clean_up(const std::optional<Box> &box,
                                      const QRLFileSyncBackups::Limits &limits)
{
    const QString root = m_local_root;
    enqueue(
        [root, box, limits](const QList<Entry> &) {
            // After a failed listing the box is left out of the pruning as well, which spares a
            // second ssh call that would likely wait for the timeout again.
            Read read = read_both(root, box);
            read.entries = drop_expired(read.entries, root,
                                        read.box_error.isEmpty() ? box : std::nullopt, limits);
            return read;
        },
        [this, whole = box.has_value()](const Read &read) {
            // Set only when both sides were read in full. take_run() relies on it: it adds one run
            // to the known entries, which is right only if those are complete.
            m_whole = whole && read.box_error.isEmpty();
        });
}

// Reads just the new run and merges it into the known entries, which saves listing the whole
// backup folder on the box after each run. Until a full listing has succeeded it does a clean_up()
// instead.
void QRLFileSyncBackupStore::take_run(const QString &run, const std::optional<Box> &box,
                                      const QRLFileSyncBackups::Limits &limits)
{
    if (!m_whole)
        return clean_up(box, limits); // nothing to add the run to yet
    const QString root = m_local_root;
    enqueue(
        [root, run, box, limits](const QList<Entry> &known) {
            Read read = read_run(root, run, box);
            const QList<Entry> added = read.entries;
            read.entries = known;
            // Taking the same run twice adds nothing: with 40 known entries and 3 read, 1 of them
            // known, the list grows to 42.
            for (const Entry &entry : added) {
                if (!read.entries.contains(entry))
                    read.entries << entry;
            }
            QRLFileSyncBackups::sort(read.entries);
            read.entries = drop_expired(read.entries, root,
                                        read.box_error.isEmpty() ? box : std::nullopt, limits);
            return read;
        },
        [](const Read &) {});
}

// Local files are moved one by one, those on the box in a single ssh call at the end. A failed
// entry is noted in the result and the others go on.
void QRLFileSyncBackupStore::put_back(const QList<Entry> &entries, const std::optional<Box> &box,
                                      std::function<void(const PutBack &)> then)
{
    const QString root = m_local_root;
    const QString folder = m_folder;
    enqueue(
        [root, folder, entries, box](const QList<Entry> &) {
            PutBack result;
            const QDateTime now = QDateTime::currentDateTime();
            QStringList claimed; // targets chosen in this put back
            // exists() follows links and is false for a dangling one, hence isSymLink(). claimed
            // covers targets that are not on disk yet, such as those chosen for box entries: with
            // two kept versions of notes.txt, the name is taken for the second as soon as the
            // first has it.
            const auto taken = [&](const QString &path) {
                const QFileInfo here(folder + QLatin1Char('/') + path);
                return here.exists() || here.isSymLink() || claimed.contains(path);
            };
            QStringList pairs, to_box;
            for (const Entry &entry : entries) {
                if (!QRLFileSyncBackups::is_contained(entry.stored) ||
                    !QRLFileSyncBackups::is_contained(entry.path)) {
                    result.failed << entry.path + QStringLiteral(": not a path in the folder");
                    continue;
                }
                const QString target = QRLFileSyncBackups::put_back_path(entry.path, now, taken);
                claimed << target;
                if (entry.side == Side::Box) {
                    // The order matters: PUT_BACK_SCRIPT reads the kept path as $1 and the target
                    // as $2.
                    pairs << entry.stored << target;
                    to_box << target;
                    continue;
                }
                const QString destination = folder + QLatin1Char('/') + target;
                // The parent has to exist before the check below, because canonicalFilePath() is
                // empty for a missing path.
                QDir().mkpath(QFileInfo(destination).path());
                // A folder on the way that became a link (synced from the box) would take the
                // file out of the folder.
                const QString inside = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
                // Both sides end in a slash so that only whole folder names match: without it
                // /home/u/box2 would pass as being inside /home/u/box.
                if (!(QFileInfo(QFileInfo(destination).path()).canonicalFilePath() +
                      QLatin1Char('/'))
                         .startsWith(inside)) {
                    result.failed << target + QStringLiteral(": a folder on its path is a link");
                    continue;
                }
                // rename never replaces a file; across file systems it copies.
                if (QFile::rename(root + QLatin1Char('/') + entry.stored, destination))
                    result.restored << target;
                else
                    result.failed << target + QStringLiteral(": could not be moved back");
            }
            if (!pairs.isEmpty()) {
                const BoxResult moved =
                    box ? in_box(*box, PUT_BACK_SCRIPT, nul_separated(pairs))
                        : BoxResult{false, {}, QStringLiteral("the box is not reachable")};
                // The script names each target it could not put back; a box that could not be
                // reached names none of them.
                const QStringList said = moved.error.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
                // Finds the script's line for a target. The ": " in the prefix keeps a.txt from
                // matching the line "a.txt.bak: taken".
                const auto said_about = [&](const QString &target) {
                    const QString prefix = target + QStringLiteral(": ");
                    const auto line = std::find_if(said.begin(), said.end(), [&](const QString &l) {
                        return l.startsWith(prefix);
                    });
                    return line == said.end() ? QString() : *line;
                };
                // xargs reports failure when even one pair failed, so a false ok does not mean
                // that nothing was moved. With targets a, b and c and the one line "b: taken", the
                // box has answered: a and c count as restored and b as failed. If no target is
                // named, all fail with the ssh error.
                const bool answered =
                    moved.ok ||
                    std::any_of(to_box.begin(), to_box.end(), [&](const QString &target) {
                        return !said_about(target).isEmpty();
                    });
                for (const QString &target : to_box) {
                    const QString failure = said_about(target);
                    if (!answered)
                        result.failed << target + QStringLiteral(": ") + moved.error;
                    else if (!failure.isEmpty())
                        result.failed << failure;
                    else
                        result.restored << target;
                }
            }
            // Moving files out can leave empty run folders behind. Both sides are then read again,
            // so the entries show what is really left.
            remove_empty_folders(root);
            Read read = read_both(root, box);
            read.put_back = result;
            return read;
        },
        [this, then = std::move(then)](const Read &read) {
            if (!read.put_back)
                return;
            // take() has already stored the new entries, so both the callback and the signal's
            // receivers see the list after the move.
            if (then)
                then(*read.put_back);
            Q_EMIT put_back_done(*read.put_back);
        });
}

// work runs on a pool thread and must use only what it captured and the entries passed to it. done
// runs on the main thread and may use the store.
void QRLFileSyncBackupStore::enqueue(std::function<Read(const QList<Entry> &)> work,
                                     std::function<void(const Read &)> done)
{
    const QPointer<QRLFileSyncBackupStore> self(this);
    m_queue << [self, work = std::move(work), done = std::move(done)] {
        // What is known as the work starts: the work before it has ended.
        const QList<Entry> known = self->m_entries;
        QThreadPool::globalInstance()->start([self, work, done, known] {
            const Read read = work(known);
            // Posted to qApp because the store may be deleted while the work runs. self is tested
            // on the main thread, where the store lives, so it cannot vanish between the test and
            // its use.
            QMetaObject::invokeMethod(
                qApp,
                [self, read, done] {
                    if (!self)
                        return;
                    self->take(read);
                    done(read);
                    // Cleared only after done, so an operation started from a callback waits in
                    // the queue and does not begin in the middle of it.
                    self->m_busy = false;
                    self->next();
                },
                Qt::QueuedConnection);
        });
    };
    next();
}

// Starts the oldest waiting piece unless one is running. m_busy and m_queue are used on the main
// thread only, so they need no lock.
void QRLFileSyncBackupStore::next()
{
    if (m_busy || m_queue.isEmpty())
        return;
    m_busy = true;
    m_queue.takeFirst()();
}

void QRLFileSyncBackupStore::take(const Read &read)
{
    // Lists compare in order, which is why the reads sort their entries first; a refresh that
    // finds nothing new then emits no signal.
    if (read.entries == m_entries && read.box_error == m_box_error)
        return;
    m_entries = read.entries;
    m_box_error = read.box_error;
    Q_EMIT entries_changed();
}
