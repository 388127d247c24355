#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QString>

// A box's file sync as its viewers see it, one typed value (QRLBoxFileSyncService::status, with
// status_changed): the task's state and what goes with it, and the texts made from it (the box
// menu's line, the pane's state line, its picture). Pure: every text follows from the value and
// the time.
struct QRLFileSyncStatus
{
    Q_DECLARE_TR_FUNCTIONS(QRLFileSyncStatus)

public:
    // The task's states (QRLFileSyncTask::State has the same values).
    enum class State { Idle, Monitoring, Syncing, Error, Waiting };

    State state = State::Idle;
    bool enabled = false;
    QString error_message;  // State::Error
    QString waiting_reason; // State::Waiting
    int items_planned = 0;  // of the current run
    int items_done = 0;
    QDateTime last_synced_at;       // invalid: not yet
    int last_items_transferred = 0; // by the last run that finished
    int conflict_copies = 0;
    int ignored = 0;
    // Whether changes made in the box arrive by themselves, and why not.
    bool box_watched = false;
    QString box_unwatched_reason;
    // Why an idle sync is paused.
    bool box_running = false;
    bool connected = false;

    bool operator==(const QRLFileSyncStatus &) const = default;

    // "Syncing 12 of 480" for a run of at least LONG_RUN_ITEMS items, else "Syncing".
    static constexpr int LONG_RUN_ITEMS = 20;
    QString syncing_text() const;
    // "State: Monitoring", "State: Error! <message>", ...
    QString description() const;
    // "state-green" (monitoring), "state-yellow" (syncing, waiting), "state-red" (error),
    // "state-gray" (idle).
    QString image() const;
    // The box menu's line: "Watching · Synced 2 minutes ago · 1 conflict copy · 3 ignored",
    // "Syncing 12 of 480…", "Paused: the box is not running", "Sync failed: <message>",
    // "Waiting for you: <reason>"; empty while sync is off.
    QString line(const QDateTime &now) const;
    // "Synced just now", "Synced 2 minutes ago", ..., or "Not synced yet".
    static QString synced_ago_text(const QDateTime &then, const QDateTime &now);
};
