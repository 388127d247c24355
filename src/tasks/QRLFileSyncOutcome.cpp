#include "QRLFileSyncOutcome.h"

#include "QRLFileSyncReport.h"

#include <algorithm>

namespace {

QRLFileSyncOutcome failed(const QString &message, bool retry)
{
    QRLFileSyncOutcome outcome;
    outcome.kind = QRLFileSyncOutcome::Kind::Failed;
    outcome.message = message;
    outcome.retry = retry;
    outcome.new_error = true;
    return outcome;
}

} // namespace

QRLFileSyncOutcome QRLFileSyncOutcome::classify(const Inputs &in)
{
    QRLFileSyncOutcome outcome;
    if (in.error) {
        // A run the user chose (or a probe) that unison broke off is made again by the retry,
        // so that the choice is not lost.
        const bool own_run = in.run != QRLFileSyncRun::Sync;
        outcome = failed(*in.error, false);
        outcome.new_error = false; // reported, and retried, from when its line came
        outcome.requeue = own_run;
        return outcome;
    }
    if (!in.syncing) {
        // Stopped meanwhile: only whether unison finished its work counts.
        outcome.kind = Kind::Dropped;
        outcome.synced = in.status == 0;
        return outcome;
    }
    if (in.launch_failed) {
        // Nothing ran (no unison here): said so instead of looking as if all were well.
        outcome = failed(tr("Could not start the file synchroniser (unison)"), false);
        return outcome;
    }
    if (in.run == QRLFileSyncRun::Probe) {
        // Its skipped items are what it was for (unison ends with 1 for them).
        if (in.status == 0 || in.status == 1) {
            outcome.review = true;
            return outcome;
        }
        outcome = failed(tr("Could not compare this computer's folder with the box's (unison "
                            "ended with %1)")
                             .arg(in.status),
                         true);
        outcome.requeue = true;
        return outcome;
    }
    outcome.review = true; // deletions are held or made whatever else the run left out
    const qint64 unsynced = std::max<qint64>(0, in.unsynced - in.held_deletions);
    QStringList lasting = in.failures;
    for (const QString &failure : in.changed_meanwhile)
        lasting.removeOne(failure);
    if (lasting.isEmpty() && !in.failures.isEmpty() && unsynced <= in.failures.size()) {
        // A file written to while unison copied it is no fault: the copy is given up and the
        // next run takes the finished file.
        outcome.kind = Kind::RetryQuietly;
        outcome.retry = true;
        return outcome;
    }
    if (!lasting.isEmpty() || unsynced > 0) {
        // unison went on past items it could not sync (a full disk, a file it may not write, a
        // folder it cannot make) and says so only in its report.
        QString message;
        if (lasting.isEmpty()) {
            message = unsynced == 1 ? tr("Could not sync 1 item")
                                    : tr("Could not sync %1 items").arg(unsynced);
        } else {
            message = tr("Could not sync %1").arg(lasting.first());
            if (lasting.size() > 1)
                message += tr(" (and %1 more)").arg(lasting.size() - 1);
        }
        const bool review = outcome.review;
        outcome = failed(message, true);
        outcome.review = review;
        return outcome;
    }
    outcome.kind = in.status == 0 ? Kind::Completed : Kind::Ended;
    outcome.synced = in.status == 0;
    return outcome;
}

QRLFileSyncOutcome::Inputs QRLFileSyncOutcome::inputs_of(const QRLFileSyncReport &report)
{
    Inputs inputs;
    for (const QRLFileSyncReport::Failure &failure : report.failures()) {
        inputs.failures << failure.text();
        if (failure.changed_meanwhile())
            inputs.changed_meanwhile << failure.text();
    }
    inputs.unsynced = report.unsynced().value_or(0);
    inputs.held_deletions = report.deletions().size();
    return inputs;
}
