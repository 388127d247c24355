#include "QRLFileSyncCommand.h"

#include "QRLBoxSSH.h"
#include "QRLConflictCopies.h"
#include "QRLFileSyncBackups.h"

QString QRLFileSyncCommand::remote_path_of(const QVariant &host, const QVariant &port)
{
    return QStringLiteral("ssh://") + QRLBoxSSH::login(host) + QLatin1Char(':') +
           (port.isValid() ? QString::number(port.toLongLong()) : QString()) +
           QStringLiteral("/workspace");
}

QStringList QRLFileSyncCommand::ssh_options_for(const QRLBoxSSH::Liveness &liveness,
                                                const QStringList &connection_options)
{
    return QStringList{QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
                       QStringLiteral("-o"), QStringLiteral("PreferredAuthentications=publickey")}
           << QRLBoxSSH::liveness_options(liveness) << QRLBoxSSH::identity_options()
           << connection_options;
}

QString QRLFileSyncCommand::ignore_list()
{
    return QStringLiteral("Name {") + ALWAYS_IGNORED.join(QLatin1Char(',')) + QLatin1Char('}');
}

QStringList QRLFileSyncCommand::arguments() const
{
    QStringList arguments{
        local_path, remote_path, QStringLiteral("-auto"), QStringLiteral("-batch"),
        // An octal mask: unison reads a plain "777" as decimal (octal 1411),
        // which loses the owner's execute bit and adds "other" read.
        QStringLiteral("-perms=0o777"),
        // unison stops before emptying a side whose other side was emptied
        // (an unmounted disk, a reset workspace); the runs that delete or
        // restore are limited to what the user or the threshold allowed.
        run.kind == QRLFileSyncRun::Delete || run.kind == QRLFileSyncRun::Restore
            ? QStringLiteral("-confirmbigdel=false")
            : QStringLiteral("-confirmbigdel=true"),
        QStringLiteral("-log=false"), QStringLiteral("-rsrc=false"), QStringLiteral("-sshargs"),
        ssh_options.join(QLatin1Char(' ')), QStringLiteral("-ignore"), ignore_list(),
        QStringLiteral("-prefer"), remote_path,
        // The local version of a conflict the box wins is kept as a copy.
        QStringLiteral("-copyonconflict"),
        // This computer's conflict copies stay here.
        QStringLiteral("-ignore"), QRLConflictCopies::IGNORE_RULE};
    for (const QString &rule : ignore_rules)
        arguments << QStringLiteral("-ignore") << rule;
    if (run.kind != QRLFileSyncRun::Delete) // deletions are listed, and made by a run of their own
        arguments << QStringLiteral("-nodeletion") << local_path << QStringLiteral("-nodeletion")
                  << remote_path;
    if (run.kind == QRLFileSyncRun::Probe) {
        // Looks only: nothing is created or changed on either side.
        for (const QString &root : {local_path, remote_path})
            arguments << QStringLiteral("-nocreation") << root << QStringLiteral("-noupdate")
                      << root;
    }
    if (run.kind == QRLFileSyncRun::FirstSync) {
        const qsizetype prefer = arguments.indexOf(QStringLiteral("-prefer"));
        arguments[prefer + 1] = run.force_root;
        if (!run.copies)
            arguments.removeOne(QStringLiteral("-copyonconflict"));
    }
    if (run.kind == QRLFileSyncRun::Restore) {
        // Only what was deleted on the other side is copied back: nothing there to keep a copy
        // of (unison would otherwise restore each file as a conflict copy).
        arguments.removeOne(QStringLiteral("-copyonconflict"));
        arguments << QStringLiteral("-force") << run.force_root;
    }
    if (!backup_stamp.isEmpty())
        arguments << QRLFileSyncBackups::unison_options(backup_stamp);
    for (const QString &path : run.paths)
        arguments << QStringLiteral("-path") << path;
    if (ignore_archives)
        arguments << QStringLiteral("-ignorearchives");
    return arguments;
}
