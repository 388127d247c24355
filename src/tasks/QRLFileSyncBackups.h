#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// What a sync run deletes or overwrites is kept, on the side it happened on, so that it can be
// put back. unison keeps it (-backup "Name *" -backuploc central) in a folder of the run's own,
// named after the moment the run started (quarlo-backup-20270104T035650123Z):
//
//   here:    <app data>/backups/<the box's folder name>/<run>/<path>   (UNISONBACKUPDIR)
//   in box:  ~/.unison/<run>/<path>                                    (-backupdir, relative
//            to the box's home: outside ~/workspace, so it never syncs back)
//
// unison makes the folder it is given only where its parent exists: here the app makes the
// box's folder before each run; in the box ~/.unison is unison's own folder (its archives),
// made by unison itself.
//
// unison makes a run's folder only when it keeps something. What is kept stays for MAX_AGE, at
// most MAX_VERSIONS versions of a file (a file saved every few seconds is replaced in the box by
// every run), and at most MAX_BYTES per box and side (the oldest go first); expired() says what
// goes, after each run that kept something and, for both sides whole, when monitoring starts
// and daily. A file is put back at its path, or beside it under
// beside_name() when the path is taken again: never over a file.
//
// Pure: names, listings and rules; QRLFileSyncBackupStore does the reading and moving.
class QRLFileSyncBackups
{
    Q_DECLARE_TR_FUNCTIONS(QRLFileSyncBackups)

public:
    static constexpr std::chrono::hours MAX_AGE{24 * 7};
    static constexpr qint64 MAX_BYTES = qint64(1) << 30; // 1 GiB
    static constexpr int MAX_VERSIONS = 20;
    // The box's folder of the runs' folders, relative to its home.
    static inline const QString BOX_FOLDER = QStringLiteral(".unison");
    static inline const QString RUN_PREFIX = QStringLiteral("quarlo-backup-");

    enum class Side { Here, Box };
    // One file a run deleted or overwrote.
    struct Entry
    {
        QString path; // where it was, relative to the synced folder
        Side side = Side::Here;
        QDateTime when; // the run's start (UTC)
        qint64 bytes = 0;
        QString stored; // "<run>/<path>", relative to the side's backup folder
        bool operator==(const Entry &) const = default;
    };
    struct Limits
    {
        std::chrono::milliseconds max_age = MAX_AGE;
        qint64 max_bytes = MAX_BYTES;
        int max_versions = MAX_VERSIONS; // of one file on one side
    };

    // The name of a run's folder (RUN_PREFIX and the time), and back; none for a name that is
    // not one.
    static QString stamp(const QDateTime &when);
    static std::optional<QDateTime> time_of(const QString &stamp);

    // This computer's folder of a box's backups (under the app's data folder).
    static QString local_root(const QString &folder_name);
    // unison's options that keep a run's deletions and overwrites: the box's side in
    // BOX_FOLDER/<run>.
    static QStringList unison_options(const QString &stamp);
    // The environment entry that puts this computer's side in <local root>/<run> (unison
    // takes it over -backupdir, which then applies to the box alone).
    static QString local_environment(const QString &local_root, const QString &stamp);

    // The entries below a side's backup folder: each <run>/<path> file (folders that are no
    // run's are left out); with a run, that run's only.
    static QList<Entry> read_local(const QString &root, const QString &run = QString());
    // The same from the box's listing: "<bytes> <run>/<path>" entries separated by NUL
    // (find -printf '%s %P\0'); anything else is left out, as is a path that would leave the
    // folder.
    static QList<Entry> read_listing(const QByteArray &listing);
    // Newest first, then by path.
    static void sort(QList<Entry> &entries);

    // What retention drops, as of `now`: older than max_age, the older versions of a file past
    // max_versions, then the oldest until the rest of each side fits max_bytes.
    static QList<Entry> expired(const QList<Entry> &entries, const QDateTime &now,
                                const Limits &limits);

    // Where a file goes back: its path while nothing is there (taken() false), else beside it,
    // "notes.restored-20270104-035650.txt" ("-2", "-3", ... while those are taken too).
    static QString put_back_path(const QString &path, const QDateTime &now,
                                 const std::function<bool(const QString &)> &taken);

    // A relative path that stays below its folder: not empty, not absolute, no "." or ".."
    // part.
    static bool is_contained(const QString &path);
};
