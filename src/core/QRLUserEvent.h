#pragma once

#include <QMetaType>
#include <QString>
#include <utility>

// Something that happened which the user may be told about, as the part that saw it reports it:
// a typed fact, not a text. qrl_app()->report() hands it to the app, whose notifier
// (QRLAppNotifier) alone decides whether and how the user hears of it and in which words. Reported
// on the main thread.
struct QRLUserEvent
{
    enum class Kind {
        TunnelEstablished,  // the box's port forwards are up
        TunnelFailed,       // the ssh client reported `reason`
        TunnelStopped,      // the client was ended on purpose (switched off, box stopped, ...)
        PortDetected,       // a program in the box listens on `port`, forwarded from `local_port`
        SyncFailed,         // a sync run reported `reason`
        SyncCleared,        // a run succeeded after failed ones: the sync error is over
        SyncCompleted,      // a sync run moved `items` items (`requested`: the user asked for it)
        SyncWaiting,        // a sync run waits for the user's choice: `reason`
        SyncChoiceMade,     // nothing waits for the user's choice any more
        ConflictCopiesMade, // a run kept `items` new conflict copies, the first of `file`
        WatchLimitReached,  // `folder` has more folders than the system lets the app watch
        BoxActionFailed,    // start, restart or shut down was refused or failed: `reason`
        NoSystemTray,       // the desktop has no tray: the menu is shown in a window
    };

    QRLUserEvent() = default;
    QRLUserEvent(Kind kind, QString box = {}, QString reason = {}, qint64 items = 0)
        : kind(kind), box(std::move(box)), reason(std::move(reason)), items(items)
    {}

    Kind kind = Kind::TunnelEstablished;
    QString box;            // the box's name; empty for the app's own events
    QString reason;         // failures: the message, in the words of whoever failed
    qint64 items = 0;       // SyncCompleted, ConflictCopiesMade
    bool requested = false; // SyncCompleted: the user asked for the run (Sync Now, quarloctl sync)
    QString file;           // ConflictCopiesMade: the file (relative to the box's folder)
    QString url;            // TunnelEstablished: a forwarded address the user may open, or empty
    QString folder;         // WatchLimitReached: the local folder
    int sync_minutes = 0;   // WatchLimitReached: how often the folder is synced without watching
    int port = 0;           // PortDetected: the box's port
    int local_port = 0;     // PortDetected: where it is on this computer
};
