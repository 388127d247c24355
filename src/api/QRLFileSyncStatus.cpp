/*
 * Turns one sync status value into the texts and the picture name shown for it. The state picks
 * the wording; description and line share syncing_text, and line takes its time phrase from
 * synced_ago_text. The caller passes in the current time, so the clock is not read here.
 */
#include "QRLFileSyncStatus.h"

#include <algorithm>

QString QRLFileSyncStatus::syncing_text() const
{
    // The threshold looks at the planned items, not the finished ones: 20 planned gives "Syncing 0
    // of 20" from the start, 19 gives plain "Syncing".
    if (items_planned >= LONG_RUN_ITEMS)
        return tr("Syncing %1 of %2").arg(items_done).arg(items_planned);
    return tr("Syncing");
}

QString QRLFileSyncStatus::description() const
{
    switch (state) {
    case State::Monitoring:
        return tr("State: Monitoring");
    case State::Syncing:
        return tr("State: %1").arg(syncing_text());
    case State::Error:
        return tr("State: Error! %1").arg(error_message);
    case State::Waiting:
        return tr("State: Waiting! %1").arg(waiting_reason);
    case State::Idle:
        break;
    }
    // Reached only when idle; in the other states description ignores the enabled flag.
    return enabled ? tr("State: Not Monitoring") : tr("State: Disabled");
}

QString QRLFileSyncStatus::image() const
{
    switch (state) {
    case State::Monitoring:
        return QStringLiteral("state-green");
    case State::Syncing:
    case State::Waiting:
        return QStringLiteral("state-yellow");
    case State::Error:
        return QStringLiteral("state-red");
    case State::Idle:
        break;
    }
    return QStringLiteral("state-gray");
}

QString QRLFileSyncStatus::line(const QDateTime &now) const
{
    // Being switched off outranks the state, so even an error gives an empty line.
    if (!enabled)
        return QString();
    QString text;
    // Error and Waiting return at once; the counts below are appended only in the other three
    // states.
    switch (state) {
    case State::Error:
        return tr("Sync failed: %1").arg(error_message);
    case State::Waiting:
        return tr("Waiting for you: %1").arg(waiting_reason);
    case State::Syncing:
        text = syncing_text() + QStringLiteral("…");
        break;
    case State::Monitoring:
        text = tr("Watching · %1")
                   .arg(last_synced_at.isValid() ? synced_ago_text(last_synced_at, now)
                                                 : tr("not synced yet"));
        break;
    case State::Idle:
        // The first obstacle wins: a box that is not running is named even when the connection is
        // down too, and "starting" remains when neither holds.
        text = tr("Paused: %1")
                   .arg(!box_running ? tr("the box is not running")
                        : !connected ? tr("offline")
                                     : tr("starting"));
        break;
    }
    if (conflict_copies > 0)
        text += conflict_copies == 1 ? tr(" · 1 conflict copy")
                                     : tr(" · %1 conflict copies").arg(conflict_copies);
    if (ignored > 0)
        text += tr(" · %1 ignored").arg(ignored);
    return text;
}

QString QRLFileSyncStatus::synced_ago_text(const QDateTime &then, const QDateTime &now)
{
    if (!then.isValid())
        return tr("Not synced yet");
    // A time later than now counts as 0 seconds and reads "Synced just now".
    const qint64 seconds = std::max<qint64>(0, then.secsTo(now));
    const auto ago = [](qint64 count, const QString &one, const QString &many) {
        return count == 1 ? one : many.arg(count);
    };
    if (seconds < 60)
        return tr("Synced just now");
    if (seconds < 3600)
        return ago(seconds / 60, tr("Synced 1 minute ago"), tr("Synced %1 minutes ago"));
    if (seconds < 86400)
        return ago(seconds / 3600, tr("Synced 1 hour ago"), tr("Synced %1 hours ago"));
    // Integer division rounds down in each unit: 119 seconds is 1 minute, 7199 is 1 hour and 90000
    // is 1 day.
    return ago(seconds / 86400, tr("Synced 1 day ago"), tr("Synced %1 days ago"));
}
