/*
 * Decides whether one side's tree is to be copied whole to the other, picks the paths, and builds
 * the tar arguments and shell scripts for it; it starts no process itself. The paths come from
 * parse_listing() and selected() for the box's tree, or from selected_here() for the local one,
 * both filtered by taken(). path_list() turns them into the packing tar's input. The unpacked tree
 * lands in a staging folder, from which move_in() here, or the loop in unpack_command() on the
 * box, moves the top-level entries into place.
 */
#include "QRLBulkCopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// tar reads the list literally: a name such as "-C/etc" or "--to-command=..." is a name, never
// an option; parents are listed themselves, so nothing is taken twice.
const QStringList &pack_options()
{
    // Order counts: --null, --verbatim-files-from and --no-recursion act on the -T that follows
    // them, so both users of this list append -T after it. Recursion would also bring back the
    // ignored entries below a listed folder. The mode change packs 04755 as 0755.
    static const QStringList options{QStringLiteral("-c"),
                                     QStringLiteral("-f"),
                                     QStringLiteral("-"),
                                     QStringLiteral("--null"),
                                     QStringLiteral("--no-unquote"),
                                     QStringLiteral("--verbatim-files-from"),
                                     QStringLiteral("--no-recursion"),
                                     QStringLiteral("--hard-dereference"),
                                     QStringLiteral("--mode=a-st")};
    return options;
}

// Modes as packed, never owners; -v names each entry as it is unpacked (the progress).
const QStringList &unpack_options()
{
    // Without -p the umask would trim the modes. unpack_command() joins these with spaces into a
    // shell line, so an option added here must need no quoting.
    static const QStringList options{QStringLiteral("-x"), QStringLiteral("-v"),
                                     QStringLiteral("-f"), QStringLiteral("-"),
                                     QStringLiteral("-p"), QStringLiteral("--no-same-owner")};
    return options;
}

QRLBulkCopy::Entry::Kind kind_of(const QString &path)
{
    struct stat st
    {};
    // lstat, not stat: a link is judged as itself, even when its target is missing. An entry that
    // cannot be examined becomes Other, which taken() turns down.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QRLBulkCopy::Entry::Kind::Other;
    if (S_ISREG(st.st_mode))
        return QRLBulkCopy::Entry::Kind::File;
    if (S_ISDIR(st.st_mode))
        return QRLBulkCopy::Entry::Kind::Folder;
    if (S_ISLNK(st.st_mode))
        return QRLBulkCopy::Entry::Kind::Link;
    return QRLBulkCopy::Entry::Kind::Other; // unison skips fifos, sockets and devices
}

// Whether unison would take the entry; an ignored folder is left with all it holds.
bool taken(const QRLBulkCopy::Entry &entry, const QRLIgnoreMatcher &ignores)
{
    return entry.kind != QRLBulkCopy::Entry::Kind::Other && !entry.path.isEmpty() &&
           !ignores.ignores(entry.path);
}

// Renames without replacing what is at `to`.
bool rename_no_replace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
#ifdef RENAME_NOREPLACE
    // The kernel checks and renames in one step, so an entry created at the last moment is not
    // overwritten.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0)
        return true;
    // Only "this file system lacks the flag" and "this kernel lacks the call" lead to the
    // fallback; any other error, such as EEXIST for a name in use, is the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    // No atomic form here (or on this file system): the check and the rename are apart.
    struct stat st
    {};
    // Only ENOENT shows that the name is free. A dangling link counts as present, and a failed
    // look for another reason counts as occupied.
    if (::lstat(target.constData(), &st) == 0 || errno != ENOENT)
        return false;
    return std::rename(source.constData(), target.constData()) == 0;
}

} // namespace

QRLBulkCopy::Direction QRLBulkCopy::decide(const Inputs &inputs)
{
    // `!inputs.box_empty` asks whether the state is known, not whether it is false: a box known to
    // hold something passes this test.
    if (!inputs.first_sync || !inputs.box_empty)
        return Direction::None;
    if (inputs.local_empty && !*inputs.box_empty)
        return Direction::ToLocal;
    if (!inputs.local_empty && *inputs.box_empty)
        return Direction::ToBox;
    // Both sides empty leaves nothing to copy; both filled needs a real merge, which is left to
    // unison.
    return Direction::None;
}

QStringList QRLBulkCopy::selected(const QList<Entry> &listing, const QRLIgnoreMatcher &ignores)
{
    QStringList paths;
    QSet<QString> left_out; // folders, and so what they hold
    for (const Entry &entry : listing) {
        const qsizetype slash = entry.path.lastIndexOf(QLatin1Char('/'));
        // Looking at the direct parent is enough because a folder below a left-out one is itself
        // recorded. With "a" ignored, "a/b" finds "a" and is recorded, then "a/b/c" finds "a/b".
        // This relies on the listing naming parents first.
        const bool parent_left_out = slash > 0 && left_out.contains(entry.path.left(slash));
        if (!parent_left_out && taken(entry, ignores)) {
            paths << entry.path;
        } else if (entry.kind == Entry::Kind::Folder) {
            left_out.insert(entry.path);
        }
    }
    return paths;
}

QStringList QRLBulkCopy::selected_here(const QString &root, const QRLIgnoreMatcher &ignores)
{
    QStringList paths;
    // A queue of folders relative to `root`, the empty string being `root` itself. A folder is
    // added to `paths` before its content is read, so parents come first.
    QStringList pending{QString()};
    while (!pending.isEmpty()) {
        const QString dir = pending.takeFirst();
        // QDir::System is what makes Qt list dangling links; without it they would be missing from
        // the copy.
        const QStringList names =
            QDir(dir.isEmpty() ? root : root + QLatin1Char('/') + dir)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::Name);
        for (const QString &name : names) {
            const QString path = dir.isEmpty() ? name : dir + QLatin1Char('/') + name;
            const Entry entry{kind_of(root + QLatin1Char('/') + path), path};
            if (!taken(entry, ignores))
                continue;
            paths << path;
            // A link to a folder has kind Link, so it is not entered, and links that form a loop
            // cannot trap the walk.
            if (entry.kind == Entry::Kind::Folder)
                pending << path;
        }
    }
    return paths;
}

bool QRLBulkCopy::has_archive(const QString &unison_dir, const QString &local_root)
{
    const QDir dir(unison_dir);
    if (!dir.exists())
        return false;
    // The extra slash and the trailing words fix both ends of the path: "/home/a/work" becomes
    // "//home/a/work synchronizing roots ", which matches neither "/home/a/work2" nor
    // "/mnt/home/a/work".
    QStringList roots{QLatin1Char('/') + local_root + QStringLiteral(" synchronizing roots ")};
    const QString canonical = QFileInfo(local_root).canonicalFilePath();
    // The record may name the folder with its links resolved, so that spelling is searched too.
    // The canonical path is empty when the folder does not exist.
    if (!canonical.isEmpty() && canonical != local_root)
        roots << QLatin1Char('/') + canonical + QStringLiteral(" synchronizing roots ");
    const QStringList archives = dir.entryList({QStringLiteral("ar*")}, QDir::Files | QDir::Hidden);
    for (const QString &name : archives) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return true;
        // The header names the roots: "Archive for root //host//path synchronizing roots ...".
        const QString head = QString::fromUtf8(file.read(8192));
        if (!head.startsWith(QLatin1String("Unison archive format")) ||
            !head.contains(QLatin1String("Archive for root ")))
            return true; // a record this cannot read may be this folder's
        for (const QString &root : roots) {
            if (head.contains(root))
                return true;
        }
    }
    return false;
}

QString QRLBulkCopy::look_command(bool list)
{
    // Exiting with 0 makes a missing workspace look like an empty one, so a non-zero status is
    // left to mean that the look itself failed. With exec, find's status becomes the shell's.
    return QStringLiteral("cd \"$HOME/workspace\" 2>/dev/null || exit 0\n") +
           (list ? QStringLiteral("exec find . -mindepth 1 -printf '%y %P\\0'")
                 : QStringLiteral("exec find . -mindepth 1 -print -quit"));
}

QList<QRLBulkCopy::Entry> QRLBulkCopy::parse_listing(const QByteArray &listing)
{
    QList<Entry> entries;
    for (const QByteArray &item : listing.split('\0')) {
        // The shortest valid item is three bytes, such as "f a". This also drops the empty piece
        // that split() yields after the last NUL.
        if (item.size() < 3 || item.at(1) != ' ')
            continue;
        Entry entry;
        switch (item.at(0)) {
        case 'f':
            entry.kind = Entry::Kind::File;
            break;
        case 'd':
            entry.kind = Entry::Kind::Folder;
            break;
        case 'l':
            entry.kind = Entry::Kind::Link;
            break;
        // Other kinds stay in the list; selected() drops them through taken().
        default:
            entry.kind = Entry::Kind::Other;
            break;
        }
        entry.path = QFile::decodeName(item.mid(2));
        entries << entry;
    }
    return entries;
}

// The exit status tells the caller what happened: 90 when a folder could not be prepared, 92 when
// tar failed, REFUSED when the workspace was filled meanwhile, 129 on a signal. Exiting from the
// signal trap also runs the EXIT trap, which removes the staging folder.
QString QRLBulkCopy::unpack_command()
{
    // The workspace is checked after tar, as unpacking may take long. The loop's three patterns
    // cover plain names, dot names and names starting with two dots, without matching "." or "..".
    // A pattern that matches nothing stays as literal text, which the -e test skips; -L keeps
    // dangling links.
    return QStringList{
        QStringLiteral("cd \"$HOME\" && mkdir -p workspace || exit 90"),
        QStringLiteral("s=$(mktemp -d \"$HOME/.quarlo-first-copy.XXXXXX\") || exit 90"),
        // The staging folder goes however the session ends (a lost link hangs it up).
        QStringLiteral("trap 'rm -rf \"$s\"' EXIT"),
        QStringLiteral("trap 'exit 129' HUP INT TERM PIPE"),
        QStringLiteral("tar %1 -C \"$s\" || exit 92").arg(unpack_options().join(QLatin1Char(' '))),
        QStringLiteral("[ -z \"$(ls -A workspace)\" ] || exit %1").arg(REFUSED),
        // mv -n never replaces an entry that appeared meanwhile; what it leaves goes with $s.
        QStringLiteral("for e in \"$s\"/* \"$s\"/.[!.]* \"$s\"/..?*; do"),
        QStringLiteral("  if [ -e \"$e\" ] || [ -L \"$e\" ]; then mv -n -- \"$e\" workspace/; fi"),
        QStringLiteral("done"),
    }
        .join(QLatin1Char('\n'));
}

QString QRLBulkCopy::pack_command()
{
    // The cd does here what -C does in pack_arguments(): the listed paths are relative to the
    // workspace.
    return QStringLiteral("cd \"$HOME/workspace\" || exit 90\nexec tar ") +
           pack_options().join(QLatin1Char(' ')) + QStringLiteral(" -T -");
}

QStringList QRLBulkCopy::pack_arguments(const QString &root)
{
    // The two dashes differ: "-f -" writes the archive to standard output, "-T -" reads the names
    // from standard input.
    return pack_options() +
           QStringList{QStringLiteral("-C"), root, QStringLiteral("-T"), QStringLiteral("-")};
}

QStringList QRLBulkCopy::unpack_arguments(const QString &dir)
{
    return unpack_options() + QStringList{QStringLiteral("-C"), dir};
}

QByteArray QRLBulkCopy::path_list(const QStringList &paths)
{
    QByteArray list;
    // Each path is ended by a NUL, the last one too: "a" and "b/c" give a, NUL, b/c, NUL. Names
    // that contain line breaks therefore stay whole.
    for (const QString &path : paths)
        list += QFile::encodeName(path) + '\0';
    return list;
}

QStringList QRLBulkCopy::move_in(const QString &staging, const QString &root)
{
    QStringList moved;
    const QStringList names = QDir(staging).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        // Only top-level names are renamed, and a folder takes its whole tree along. A rename
        // cannot cross file systems, so `staging` must be on the same one as `root`. A refused
        // name stays in `staging` and out of the result.
        if (rename_no_replace(staging + QLatin1Char('/') + name, root + QLatin1Char('/') + name))
            moved << name;
    }
    return moved;
}
