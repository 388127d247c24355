#pragma once

#include <QString>
#include <QStringList>

// What a unison run does: a plain sync (deletions only listed), a run the user chose or that
// makes the deletions a plain run listed, a probe that only lists what differs (propagating
// nothing), or the first sync of two sides that both held files, as the user chose it.
struct QRLFileSyncRun
{
    enum Kind { Sync, Delete, Restore, Probe, FirstSync } kind = Sync;
    QString force_root; // Restore: the side copied from; FirstSync: the side that wins
    QStringList paths;  // the run is limited to these (none: everything)
    bool whole = false; // one side was emptied: the run may empty the other
    bool copies = true; // FirstSync: the losing side's version is kept as a conflict copy
};
