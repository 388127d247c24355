#pragma once

#include "QRLBoxSSH.h"
#include "QRLFileSyncRun.h"

#include <QString>
#include <QStringList>
#include <QVariant>

// The unison command line of one run between the box's folder here and its workspace: batch
// mode, the box's version wins a conflict and the local one is kept as a conflict copy,
// deletions only listed (but by a run that makes them), the ignore rules given.
struct QRLFileSyncCommand
{
    // Entries with these names are not synchronised, whatever the box's ignore list says.
    static inline const QStringList ALWAYS_IGNORED{
        QStringLiteral(".git"),        QStringLiteral(".svn"),
        QStringLiteral(".hg"),         QStringLiteral("CVS"),
        QStringLiteral(".DS_Store"),   QStringLiteral(".AppleDouble"),
        QStringLiteral(".LSOverride"), QStringLiteral(".Spotlight-V100"),
        QStringLiteral(".Trashes")};
    // .git is among them: each side keeps a repository of its own (its index, config, hooks and
    // locks are that side's), and commits travel through git (QRLGitBridge), never as files.
    // The same as a unison "-ignore" path pattern.
    static QString ignore_list();

    QString local_path;
    QString remote_path;     // remote_path_of()
    QStringList ssh_options; // unison splits them at spaces
    QStringList ignore_rules;
    QRLFileSyncRun run;
    bool ignore_archives = false;
    // The run's name for what it deletes or overwrites on either side (QRLFileSyncBackups);
    // empty: nothing is kept.
    QString backup_stamp;

    // unison's roots, options and -sshargs.
    QStringList arguments() const;

    // ssh's options for a run: a new box's host key accepted once and checked from then on, the
    // key alone, the alive probes of `liveness`, then the shared connection's options.
    static QStringList ssh_options_for(const QRLBoxSSH::Liveness &liveness,
                                       const QStringList &connection_options);

    // "ssh://" + box user "@" + sanitized host + ":" + port + "/workspace".
    static QString remote_path_of(const QVariant &host, const QVariant &port);
};
