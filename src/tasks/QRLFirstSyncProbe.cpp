/*
 * Turns the probe's counts into the question put to the user, and the user's answer into the run
 * that carries out the first sync. Both functions work from their arguments alone and keep no
 * state.
 */
#include "QRLFirstSyncProbe.h"

QRLFirstSyncProbe::Decision QRLFirstSyncProbe::decide(const Inputs &inputs)
{
    // Sides synced before (the archives say so) need no question, unless it is asked already.
    if ((!inputs.no_archives && !inputs.pending) || inputs.found.both == 0)
        return {};
    return {true, tr("This computer's folder and the box's workspace both hold files (%1 here "
                     "only, %2 in the box only, %3 different on both sides); nothing was "
                     "synced yet. Choose which side's version wins where they differ, or keep "
                     "both.")
                      .arg(inputs.found.here_only)
                      .arg(inputs.found.box_only)
                      .arg(inputs.found.both)};
}

QRLFileSyncRun QRLFirstSyncProbe::run_for(Choice choice, const QString &local_root,
                                          const QString &remote_root)
{
    // KeepBoth passes the box's root just as UseBox does; only the last flag tells the two runs
    // apart.
    return QRLFileSyncRun{QRLFileSyncRun::FirstSync,
                          choice == Choice::UseLocal ? local_root : remote_root, QStringList(),
                          false, choice == Choice::KeepBoth};
}
