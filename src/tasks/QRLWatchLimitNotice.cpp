/*
 * Composes one sentence about the unwatched folder, sends it to both the app's own log and the
 * lcTasks category, and returns the matching event; showing it is left to the caller, and every
 * call logs again.
 */
#include "QRLWatchLimitNotice.h"

#include "QRLLog.h"

QRLUserEvent QRLWatchLimitNotice::event_for(const QString &box_name, const QString &folder,
                                            int sync_minutes)
{
    QRLUserEvent event{QRLUserEvent::Kind::WatchLimitReached, box_name};
    event.folder = folder;
    event.sync_minutes = sync_minutes;
    const QString text = QStringLiteral("%1 has more folders than the system lets the app watch "
                                        "(fs.inotify.max_user_watches); synced every %2 minutes")
                             .arg(folder)
                             .arg(sync_minutes);
    qrl_log(QStringLiteral("filesync: ") + text);
    qCWarning(lcTasks).noquote() << text;
    return event;
}
