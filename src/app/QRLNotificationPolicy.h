#pragma once

#include "QRLUserEvent.h"

#include <QHash>
#include <QList>
#include <QString>

// When the user hears of an event, and how: the one rule of the app's notifications, kept
// apart from the words (QRLAppNotifier) and from the desktop (QRLNotifier). Pure: it remembers
// what it told per box and touches nothing else.
//
// - Quiet by default. Routine news is transient, of low urgency and takes the place of the
//   box's previous one of its kind, so it never stacks up or fills the history:
//     "Sync Complete" for a run the user asked for, the box's first completed run, a run of at
//     least MANY_ITEMS items, the first after a sync error the user was told of, or every run
//     while the user asked for that (`every_sync`);
//     "Port forwarding connection established." the first time the box's forwards come up and
//     after a tunnel error the user was told of; a silent reconnect is not news;
//     a port that a program opened in the box and that is now forwarded, once per port (the
//     tunnels report each port once), with "Open".
// - Loud when it matters, once each: a new conflict copy, a run waiting for a choice, a new
//   error message. These stay until the user dismisses them (not transient) and offer what to
//   do about them where that helps (review the sync, open a forwarded address).
// - An error's notification is withdrawn when the error is over (a run succeeds, the forwards
//   come up or are stopped on purpose), and a choice's once it is made.
class QRLNotificationPolicy
{
public:
    static constexpr qint64 MANY_ITEMS = 20;

    // Each box has at most one notification per slot on the screen.
    enum class Slot {
        SyncStatus,
        SyncError,
        SyncChoice,
        SyncConflict,
        TunnelStatus,
        TunnelError,
        PortDetected, // one per port: see QRLAppNotifier::tag_for
        WatchLimit,
        BoxAction,
        App,
    };
    enum class Urgency { Low, Normal, Critical };
    enum class Action {
        None,
        ReviewSync,  // "Review…": the box's file sync pane, where the choice is made
        ResolveSync, // "Resolve…": the same pane, where conflict copies are resolved
        OpenUrl,     // "Open": the event's forwarded address
    };

    struct Decision
    {
        bool show = false;
        Slot slot = Slot::App; // what a shown notification replaces
        QList<Slot> withdraw;  // the box's notifications that are over, closed first
        Urgency urgency = Urgency::Normal;
        QString category;       // the desktop's category ("transfer.complete", ...), or empty
        bool transient = false; // not kept in the desktop's history
        Action action = Action::None;
        bool operator==(const Decision &) const = default;
    };

    struct Options
    {
        bool every_sync = false; // "Sync Complete" for every run
    };

    Decision decide(const QRLUserEvent &event, const Options &options);
    Decision decide(const QRLUserEvent &event) { return decide(event, Options()); }

private:
    struct Told
    {
        bool synced = false;    // a run of the box completed
        QString sync_error;     // the sync error on the screen, or empty
        QString waiting;        // the choice asked for, or empty
        bool tunnel_up = false; // the forwards came up once
        QString tunnel_error;   // the tunnel error on the screen, or empty
        bool watch_limit = false;
        bool no_tray = false;
    };
    QHash<QString, Told> m_told; // per box name ("" for the app's own events)
};
