#pragma once

#include "QRLBoxSSH.h"
#include "QRLQuickCopyLedger.h"
#include "QRLTask.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>
#include <utility>

// A lone change copied without a unison run: a file or a few saved on one side only, the other
// side unchanged since the last run (its watcher silent about them). One ssh session over the
// shared connection runs a small helper in the box (perl, its paths and contents hex-coded on
// its input: no name ever reaches a shell) that makes each copy a compare-and-replace:
//   - to the box: the new content goes to a temporary file beside the target and replaces it
//     only if the box's file has not changed since the last run (its change time older than
//     unison's newest archive there) nor while it was written; the version replaced is kept in
//     ~/.unison/quarlo-backup-<time>/<path> in the box, where a run keeps what it overwrites.
//     A new file is made only where none appeared.
//   - here: the box's file is read, and replaces the file here the same way, only if the file
//     here (or its folder, for a new one) has not changed since the last run ended; the version
//     replaced is kept where a run keeps what it overwrites here.
// Anything else (the other side changed, a link, a folder, an empty or large file, an odd name,
// a deletion, no perl in the box) is left alone: both sides stay as they are and the whole run
// that follows every quick copy syncs it as always (conflicts included). That run also records
// what the copy did; it finds both sides equal.
//
// Main thread only.
class QRLQuickCopy : public QRLTask
{
    Q_OBJECT

public:
    enum class Direction { ToBox, ToHere };
    Q_ENUM(Direction)
    struct Plan
    {
        Direction direction = Direction::ToBox;
        QStringList paths; // relative to the synced folder
    };
    static constexpr int MAX_FILES = 8;
    static constexpr qint64 MAX_BYTES = 256 * 1024; // of all files together

    struct Inputs
    {
        QRLQuickCopyLedger::Snapshot seen;
        QString local_root;
        QStringList ignore_rules; // unison's, of the last run
    };
    // The copy for what the watchers saw, or none when a run must judge it (`why` says why).
    static std::optional<Plan> decide(const Inputs &inputs, QString *why = nullptr);

    struct Result
    {
        Plan plan;
        QStringList copied;          // the files that went across
        bool complete = false;       // nothing left for the run after it but to record
        QString note;                // for the log: what was left alone, and why
        bool helper_missing = false; // the box cannot run the helper
    };

    QRLQuickCopy(const QRLBoxSSH::Liveness &liveness, std::shared_ptr<QRLQuickCopyLedger> ledger);
    ~QRLQuickCopy() override;

    // Starts the copy to the box at host and port (ssh_options: the shared connection's);
    // finished() follows.
    void copy(const Plan &plan, const QString &local_root, const QVariant &host,
              const QVariant &port, const QStringList &ssh_options);

    // Of the conflict copies a run made, those of files a quick copy had carried just before
    // (`copied`: path -> SHA-256, QRLQuickCopyLedger::copied) where the run only saw the copy's
    // own write on one side and a newer save on the other: the newer one wins without a
    // conflict (this computer's takes the file's place again, and `sent_back` says that a run
    // must send it; or the copy of what the quick copy brought goes). The copies left.
    static QStringList settle_own_conflicts(const QString &local_root, const QStringList &copies,
                                            const QHash<QString, QByteArray> &copied,
                                            bool *sent_back = nullptr);

    // The command the box runs.
    static QString remote_command();

    void child_process_did_write_to_stdout(const QString &text) override;
    void child_process_did_terminate(int status) override;

Q_SIGNALS:
    void finished(const QRLQuickCopy::Result &result);

protected:
    std::unique_ptr<QRLChildProcess> initialize_child_process() override;

private:
    QString request();
    void read_answers(int status);
    // Replaces the file here with the box's content, if it is still as the last run left it.
    bool replace_here(const QString &path, const QByteArray &content, uint mode, QString &why);
    // Keeps the file here as a run keeps what it overwrites (QRLFileSyncBackups).
    bool keep_here(const QString &path) const;

    const QRLBoxSSH::Liveness m_liveness;
    const std::shared_ptr<QRLQuickCopyLedger> m_ledger;
    Plan m_plan;
    QString m_local_root;
    QString m_host;
    QString m_port;
    QStringList m_ssh_options;
    QString m_output;
    bool m_overflowed = false;                // the box said more than any answer holds
    QList<std::pair<QString, QString>> m_ops; // what the request asks, in order: kind, path
    QHash<QString, QByteArray> m_sent;        // SHA-256 of what goes to the box, by path
    Result m_result;
    QHash<QString, QRLQuickCopyLedger::Stamp> m_touched_here; // folders written in, as left
    qint64 m_last_run_ns = 0;
    QString m_kept; // the backup folder of this copy (QRLFileSyncBackups::stamp)
};

Q_DECLARE_METATYPE(QRLQuickCopy::Result)
