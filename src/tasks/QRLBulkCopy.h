#pragma once

#include "QRLIgnoreMatcher.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// A first sync into a side that holds nothing yet (a new box, a new folder) copies the other
// side's tree in one stream (tar over the box's shared connection) instead of unison's
// file-by-file transfer; the unison run after it finds both sides equal and records them.
//
// The rules (what the copy may do, what it takes, the commands), apart from running them
// (QRLBulkCopyRun):
//   - Only a first sync (no earlier sync of the two sides is on record, or the run ignores its
//     records) with one side empty and the other not. A side emptied after a sync is the
//     deletion review's to ask about, never copied back.
//   - It takes exactly what unison would: regular files, folders (empty ones too) and symbolic
//     links as links (dangling ones too), nothing the run's ignore rules leave alone, nor what
//     is below an ignored folder; modes, never owners, and no set-id or sticky bits (unison
//     syncs the 0777 bits); hard links as separate files.
//   - Nothing on the receiving side is replaced: the tree is unpacked into a staging folder
//     beside it, and only when the side is still empty at the end are its entries moved in, one
//     by one, each refusing to replace an entry that appeared meanwhile. A copy that fails
//     midway leaves nothing half-written in the synced folder; the unison run copies the rest.
class QRLBulkCopy
{
public:
    enum class Direction { None, ToBox, ToLocal };

    // One entry of a side's tree: its path relative to the folder and its kind.
    struct Entry
    {
        enum class Kind { File, Folder, Link, Other } kind = Kind::File;
        QString path;
        bool operator==(const Entry &) const = default;
    };

    struct Inputs
    {
        bool first_sync = false; // no earlier sync of the two sides counts
        bool local_empty = false;
        std::optional<bool> box_empty; // none: not known (the box was not reached)
    };
    static Direction decide(const Inputs &inputs);

    // The paths of `listing` the copy takes (parents before what they hold, as listed).
    static QStringList selected(const QList<Entry> &listing, const QRLIgnoreMatcher &ignores);
    // The same for the local folder, not looking below what is ignored.
    static QStringList selected_here(const QString &root, const QRLIgnoreMatcher &ignores);

    // Whether unison's records (in `unison_dir`) hold a sync of the folder `local_root`; also
    // true when a record cannot be read (the copy is then not made).
    static bool has_archive(const QString &unison_dir, const QString &local_root);

    // The box's side, run by its shell in the login's home. Looks at the workspace: with
    // `list`, every entry as "<kind letter> <path>\0" (find's %y and %P); otherwise one line
    // when it holds anything. A missing workspace is empty.
    static QString look_command(bool list);
    static QList<Entry> parse_listing(const QByteArray &listing);
    // Unpacks the stream on its input into a staging folder and moves it into the (empty)
    // workspace; names each entry unpacked on its output. Exit status REFUSED when the
    // workspace held something by then.
    static QString unpack_command();
    // Writes the stream of the NUL-separated paths on its input (relative to the workspace).
    static QString pack_command();
    static constexpr int REFUSED = 91;

    // This computer's side: tar's arguments to pack the NUL-separated paths on its input from
    // `root`, and to unpack a stream into `dir`, naming each entry.
    static QStringList pack_arguments(const QString &root);
    static QStringList unpack_arguments(const QString &dir);
    // The NUL-separated list of paths, as tar reads it.
    static QByteArray path_list(const QStringList &paths);

    // Moves the entries of `staging` into the empty folder `root`, never replacing one: the
    // names moved.
    static QStringList move_in(const QString &staging, const QString &root);
};
