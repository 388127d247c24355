#include "QRLNotificationPolicy.h"

namespace {

using Decision = QRLNotificationPolicy::Decision;
using Slot = QRLNotificationPolicy::Slot;
using Urgency = QRLNotificationPolicy::Urgency;
using Action = QRLNotificationPolicy::Action;

// Routine news: low, transient, in place of the last of its kind.
Decision routine(Slot slot, const QString &category, Action action = Action::None)
{
    return {true, slot, {}, Urgency::Low, category, true, action};
}

// Needs the user: stays until dismissed.
Decision needs_user(Slot slot, Urgency urgency, const QString &category,
                    Action action = Action::None)
{
    return {true, slot, {}, urgency, category, false, action};
}

Decision quiet()
{
    return {};
}

// The error told in `told` is over: its notification goes.
void clear_error(QString &told, Slot slot, Decision &decision)
{
    if (told.isEmpty())
        return;
    told.clear();
    decision.withdraw << slot;
}

// A failure is told once per new message; the same message again is the same failure.
Decision new_error(QString &told, const QString &reason, Slot slot, const QString &category)
{
    if (reason.isEmpty() || told == reason)
        return quiet();
    told = reason;
    return needs_user(slot, Urgency::Critical, category);
}

} // namespace

QRLNotificationPolicy::Decision QRLNotificationPolicy::decide(const QRLUserEvent &event,
                                                              const Options &options)
{
    using Kind = QRLUserEvent::Kind;
    Told &told = m_told[event.box];
    Decision decision;
    switch (event.kind) {
    case Kind::SyncCompleted: {
        const bool first = !told.synced;
        const bool after_error = !told.sync_error.isEmpty();
        told.synced = true;
        if (event.requested || first || after_error || event.items >= MANY_ITEMS ||
            options.every_sync)
            decision = routine(Slot::SyncStatus, QStringLiteral("transfer.complete"));
        clear_error(told.sync_error, Slot::SyncError, decision);
        break;
    }
    case Kind::SyncCleared:
        clear_error(told.sync_error, Slot::SyncError, decision);
        break;
    case Kind::SyncFailed:
        decision = new_error(told.sync_error, event.reason, Slot::SyncError,
                             QStringLiteral("transfer.error"));
        break;
    case Kind::SyncWaiting:
        if (!event.reason.isEmpty() && told.waiting != event.reason) {
            told.waiting = event.reason;
            decision = needs_user(Slot::SyncChoice, Urgency::Normal, QStringLiteral("transfer"),
                                  Action::ReviewSync);
        }
        break;
    case Kind::SyncChoiceMade:
        clear_error(told.waiting, Slot::SyncChoice, decision);
        break;
    case Kind::ConflictCopiesMade:
        // Only new copies are reported: each is news.
        if (event.items > 0)
            decision = needs_user(Slot::SyncConflict, Urgency::Normal, QStringLiteral("transfer"),
                                  Action::ResolveSync);
        break;
    case Kind::TunnelEstablished: {
        const bool news = !told.tunnel_up || !told.tunnel_error.isEmpty();
        told.tunnel_up = true;
        if (news)
            decision = routine(Slot::TunnelStatus, QStringLiteral("network.connected"),
                               event.url.isEmpty() ? Action::None : Action::OpenUrl);
        clear_error(told.tunnel_error, Slot::TunnelError, decision);
        break;
    }
    case Kind::TunnelFailed:
        decision = new_error(told.tunnel_error, event.reason, Slot::TunnelError,
                             QStringLiteral("network.error"));
        break;
    case Kind::TunnelStopped:
        // Stopped on purpose: its error is no longer the state of things. Coming up again
        // afterwards is no news (a dropped push connection stops and restarts the forwards).
        clear_error(told.tunnel_error, Slot::TunnelError, decision);
        break;
    case Kind::PortDetected:
        decision = routine(Slot::PortDetected, QStringLiteral("network.connected"),
                           event.url.isEmpty() ? Action::None : Action::OpenUrl);
        break;
    case Kind::WatchLimitReached:
        if (!told.watch_limit) {
            told.watch_limit = true;
            decision = needs_user(Slot::WatchLimit, Urgency::Normal, QString());
        }
        break;
    case Kind::BoxActionFailed:
        // The answer to something the user just did: every time.
        decision = needs_user(Slot::BoxAction, Urgency::Critical, QString());
        break;
    case Kind::NoSystemTray:
        if (!told.no_tray) {
            told.no_tray = true;
            decision = needs_user(Slot::App, Urgency::Normal, QString());
        }
        break;
    }
    return decision;
}
