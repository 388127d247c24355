#pragma once

#include "QRLDeletionReview.h"
#include "QRLFileSyncOutcome.h"
#include "QRLFileSyncReport.h"
#include "QRLFileSyncRun.h"

#include <QMetaType>

// What one finished unison run came to, for whoever follows the runs (a waiting command line,
// the notifier): the run, how unison ended, the outcome, and what the run did.
struct QRLFileSyncRunResult
{
    QRLFileSyncRun run;
    int status = 0; // unison's exit status
    QRLFileSyncOutcome outcome;
    qint64 items_transferred = 0;
    QStringList conflicts; // relative to the folder
    QList<QRLFileSyncReport::Failure> failures;
    // What became of the deletions it held back (plain runs).
    QRLDeletionReview::Action deletions = QRLDeletionReview::Action::Nothing;
    // The requests (QRLFileSyncTask::request_sync) made before it started: it answers them.
    quint64 covers_requests = 0;
    // The folder it kept what it deleted or overwrote in, on either side (QRLFileSyncBackups;
    // empty: it kept nothing).
    QString backup_run;
};
Q_DECLARE_METATYPE(QRLFileSyncRunResult)
