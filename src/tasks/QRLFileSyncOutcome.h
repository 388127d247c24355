#pragma once

#include "QRLFileSyncRun.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <optional>

class QRLFileSyncReport;

// What a finished unison run comes to, from its report and exit status alone: completed,
// ended without a fault but not complete (deletions held back), tried again quietly (files
// written to while copied), failed with a message (and whether to try again), or dropped
// (the run was stopped). Also whether a run of the user's choosing is queued again.
struct QRLFileSyncOutcome
{
    Q_DECLARE_TR_FUNCTIONS(QRLFileSyncOutcome)

public:
    enum class Kind { Completed, Ended, RetryQuietly, Failed, Dropped };

    struct Inputs
    {
        QRLFileSyncRun::Kind run = QRLFileSyncRun::Sync;
        int status = 0;
        bool launch_failed = false; // unison could not be started
        bool syncing = true;        // the run still counts: monitoring was not stopped meanwhile
        // The error a line of the run reported while it went on, if any.
        std::optional<QString> error;
        QStringList failures;          // "path: cause" of items unison gave up on
        QStringList changed_meanwhile; // those of failures written to while copied
        qint64 unsynced = 0;           // skipped + failed of the summary
        qint64 held_deletions = 0;     // of unsynced, deletions held back on purpose
    };

    Kind kind = Kind::Completed;
    QString message; // Failed: what the user sees
    // Failed, and the message is not one the run reported already (an error line reports and
    // schedules its retry when it comes).
    bool new_error = false;
    bool retry = false;   // a run is to follow after the retry delay
    bool requeue = false; // the run itself is made again (the user's choice, or a probe)
    // What the run listed (deletions, a probe's differences) is to be acted on.
    bool review = false;
    // Both sides were in step when unison ended (exit status 0, nothing failed).
    bool synced = false;

    bool operator==(const QRLFileSyncOutcome &) const = default;

    static QRLFileSyncOutcome classify(const Inputs &inputs);
    // What a run's report says of it: its failures, what it left unsynced and the deletions it
    // held back (the rest of the inputs are the task's).
    static Inputs inputs_of(const QRLFileSyncReport &report);
};
