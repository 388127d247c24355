#pragma once

#include "QRLUserEvent.h"

#include <QString>

// The system refused to watch the whole of a synced folder (too few inotify watches): the user
// is told once, with how often the folder is synced instead, and the log names the limit to
// raise.
namespace QRLWatchLimitNotice {

// The event for the box's folder, logged as it is made.
QRLUserEvent event_for(const QString &box_name, const QString &folder, int sync_minutes);

} // namespace QRLWatchLimitNotice
