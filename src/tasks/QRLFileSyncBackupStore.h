#pragma once

#include "QRLFileSyncBackups.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

// A box's kept files (QRLFileSyncBackups) on both sides: what the File Synchronization pane lists
// and puts back, and their retention. This computer's side is read and moved directly; the box's
// over ssh (the sync's shared connection), by fixed scripts that take their paths on standard
// input, NUL-separated, so that no name from either side becomes part of a command.
//
// Work runs on the concurrent queue, one piece at a time; results come back on the main thread
// (entries_changed, put_back_done). Main thread for the rest.
class QRLFileSyncBackupStore : public QObject
{
    Q_OBJECT

public:
    using Entry = QRLFileSyncBackups::Entry;
    // How to reach the box: its ssh command line up to the script.
    struct Box
    {
        QStringList ssh_arguments;
        std::chrono::milliseconds timeout{60000}; // a command that takes longer is given up
    };
    // The end of a put back: the paths given back (where they are now, relative to the folder)
    // and what could not be.
    struct PutBack
    {
        QStringList restored;
        QStringList failed; // "<path>: <why>"
    };

    static constexpr std::chrono::hours CLEAN_UP_INTERVAL{24};

    QRLFileSyncBackupStore(const QString &local_root, const QString &folder,
                           QObject *parent = nullptr);
    ~QRLFileSyncBackupStore() override;

    QString local_root() const { return m_local_root; }
    // Both sides as last read, newest first.
    QList<Entry> entries() const { return m_entries; }
    // Whether the box's side could be read the last time (else only this computer's is
    // listed); why not.
    QString box_error() const { return m_box_error; }

    // Reads both sides again (the box's only with a box); `then` runs once it has.
    void refresh(const std::optional<Box> &box, std::function<void()> then = {});
    // Reads both sides whole (without a box: this computer's) and drops what retention says
    // (when the app starts, when monitoring starts, daily).
    void clean_up(const std::optional<Box> &box,
                  const QRLFileSyncBackups::Limits &limits = QRLFileSyncBackups::Limits());
    // After a run that kept something in its folder `run`: reads that folder on both sides,
    // adds it to what is known, and drops what retention says, so that the cost of a run does
    // not grow with what was kept before it (a whole clean_up until one has read both sides).
    void take_run(const QString &run, const std::optional<Box> &box,
                  const QRLFileSyncBackups::Limits &limits = QRLFileSyncBackups::Limits());
    // Puts entries back at their paths in the folder on their side (or beside them when taken);
    // the next run carries them to the other side.
    // `then` gets what came of it (as put_back_done does).
    void put_back(const QList<Entry> &entries, const std::optional<Box> &box,
                  std::function<void(const PutBack &)> then = {});
    bool busy() const { return m_busy; }

    // What one piece of work read (internal).
    struct Read;

Q_SIGNALS:
    void entries_changed();
    void put_back_done(const QRLFileSyncBackupStore::PutBack &result);

private:
    // Runs `work` on the concurrent queue after what is queued; `done` on the main thread.
    // `work` gets the entries known when it starts.
    void enqueue(std::function<Read(const QList<Entry> &)> work,
                 std::function<void(const Read &)> done);
    void next();
    void take(const Read &read);

    const QString m_local_root;
    const QString m_folder; // the synced folder here
    QList<Entry> m_entries;
    QString m_box_error;
    bool m_busy = false;
    bool m_whole = false; // the last clean_up has read both sides
    QList<std::function<void()>> m_queue;
};
Q_DECLARE_METATYPE(QRLFileSyncBackupStore::PutBack)
