#pragma once

#include "QRLFileSyncReport.h"
#include "QRLFileSyncRun.h"

#include <QCoreApplication>
#include <QString>

// Before the first sync of a folder that holds files, a probe lists what differs from the
// box's workspace. Files on one side only are copied to the other whatever the user would say:
// only files on both sides that differ make a question, whose answer is the first sync's run.
class QRLFirstSyncProbe
{
    Q_DECLARE_TR_FUNCTIONS(QRLFirstSyncProbe)

public:
    // Which side's version wins where they differ: this computer's, the box's (no conflict
    // copies either way), or both (the box's in place, this computer's as conflict copies).
    enum class Choice { UseLocal, UseBox, KeepBoth };

    struct Inputs
    {
        QRLFileSyncReport::Differences found;
        bool no_archives = false; // unison knew no earlier sync of the two sides
        bool pending = false;     // the question is asked already
    };
    struct Decision
    {
        bool ask = false;
        QString reason; // ask: what the user is told
    };

    static Decision decide(const Inputs &inputs);
    static QRLFileSyncRun run_for(Choice choice, const QString &local_root,
                                  const QString &remote_root);
};
