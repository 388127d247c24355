#pragma once

#include "QRLBoxSSH.h"
#include "QRLBulkCopy.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <memory>
#include <optional>

// One bulk first copy (QRLBulkCopy's rules): looks at the box's workspace over the shared
// connection, decides, and streams the tree with tar from the side that holds it into the empty
// one (tar here piped into ssh, or ssh into tar here: the stream goes from process to process,
// never through the app). Progress comes as the receiving tar names what it unpacked; finished()
// comes once, last, unless the object is destroyed first (its processes are then killed, and
// the staging folders go: nothing half-made is left in either synced folder).
//
// Main thread; the walk of this computer's folder runs on the concurrent queue.
class QRLBulkCopyRun : public QObject
{
    Q_OBJECT

public:
    struct Params
    {
        QString local_root;
        QVariant host;
        QVariant port;
        QStringList ssh_options;  // liveness, identity, the shared connection's
        QStringList ignore_rules; // every "-ignore" rule of the run
        bool first_sync = false;  // no earlier sync of the two sides counts
    };
    enum class Outcome {
        NotNeeded, // no side empty (or both), not a first sync, or the box not reached
        Copied,    // the tree is on the other side (what could not go, the next run sends)
        Refused,   // the receiving side held something by the end: nothing was put there
        Failed,    // the copy broke off: nothing half-made was left, the next run copies
    };
    Q_ENUM(Outcome)
    struct Result
    {
        Outcome outcome = Outcome::NotNeeded;
        QRLBulkCopy::Direction direction = QRLBulkCopy::Direction::None;
        bool first_sync = false;
        std::optional<bool> box_empty; // as the look found it
        int planned = 0;               // entries the copy took
        int items = 0; // Copied: as unison counts them (a new folder is one, whatever it holds)
        QStringList moved_here; // ToLocal: the folder's entries it made
        QString detail;         // for the log

        // What the log says of it, `done` entries having been unpacked.
        QString text(int done) const;
    };

    explicit QRLBulkCopyRun(const Params &params, QObject *parent = nullptr);
    ~QRLBulkCopyRun() override;

    void start();

Q_SIGNALS:
    void progress(int done, int planned);
    void finished(const QRLBulkCopyRun::Result &result);

private:
    std::unique_ptr<QProcess> session(const QString &command) const;
    void looked();
    void copy_to_box(const QStringList &paths);
    void copy_to_local(const QStringList &paths);
    void stream(std::unique_ptr<QProcess> sender, std::unique_ptr<QProcess> receiver,
                const QByteArray &list);
    void streamed();
    void finish(Result result);

    const Params m_params;
    Result m_result;
    std::unique_ptr<QProcess> m_look;
    std::unique_ptr<QProcess> m_sender;   // writes the stream
    std::unique_ptr<QProcess> m_receiver; // unpacks it
    std::unique_ptr<QTemporaryDir> m_staging;
    int m_ended = 0;     // of sender and receiver
    int m_done = 0;      // entries unpacked
    int m_top_level = 0; // of the entries sent
    bool m_finished = false;
};
