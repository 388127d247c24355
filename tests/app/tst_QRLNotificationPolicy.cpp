/*
 * Replays sequences of user events through a notification policy and checks its decision for each
 * event. A row of decisions_data holds the events, the every_sync option and one expected phrase
 * per event. The test feeds a row's events in order to a single Policy, so an answer can depend on
 * the events before it in that row but not on other rows. Each decision is flattened by describe
 * into a short phrase, so a row can state slot, urgency, hints, action and withdrawals as plain
 * text.
 */
#include "QRLNotificationPolicy.h"

#include <QTest>

// The events column holds this list type, and QtTest stores and fetches its cells by meta type.
Q_DECLARE_METATYPE(QList<QRLUserEvent>)

namespace {

using Kind = QRLUserEvent::Kind;
using Policy = QRLNotificationPolicy;

// The default box lets rows about a single box leave it out; rows about several boxes pass "api".
QRLUserEvent completed(qint64 items, bool requested = false, const QString &box = "web")
{
    // Filled by position: kind, box, message, items. The empty braces leave the message empty so
    // that the count lands in the fourth field.
    QRLUserEvent event{Kind::SyncCompleted, box, {}, items};
    event.requested = requested;
    return event;
}

// Without an address the expected phrase is plain TUNNEL_UP; with one it also ends in "open".
QRLUserEvent established(const QString &url = {})
{
    QRLUserEvent event{Kind::TunnelEstablished, "web"};
    event.url = url;
    return event;
}

const char *slot_name(Policy::Slot slot)
{
    // There is no default case, so a compiler that checks enum switches can point out a slot added
    // later without a name here.
    switch (slot) {
    case Policy::Slot::SyncStatus:
        return "sync";
    case Policy::Slot::SyncError:
        return "sync-error";
    case Policy::Slot::SyncChoice:
        return "sync-choice";
    case Policy::Slot::SyncConflict:
        return "conflict";
    case Policy::Slot::TunnelStatus:
        return "tunnel";
    case Policy::Slot::TunnelError:
        return "tunnel-error";
    case Policy::Slot::PortDetected:
        return "port";
    case Policy::Slot::WatchLimit:
        return "watch-limit";
    case Policy::Slot::BoxAction:
        return "box-action";
    case Policy::Slot::App:
        return "app";
    }
    // Reached only by a value outside the cases above; the "?" then shows up in the compared
    // phrase.
    return "?";
}

// A decision in a few words: "tell sync low transient transfer.complete", "withdraw
// sync-error", "-" for nothing at all.
QString describe(const Policy::Decision &decision)
{
    // Words go in a fixed order: slot, urgency, transient, category, action, then withdrawals. A
    // low, transient SyncStatus with category "transfer.complete" that also withdraws SyncError
    // reads "tell sync low transient transfer.complete withdraw sync-error".
    QStringList words;
    // The notification's own fields count only when it is shown. Withdrawals are handled outside
    // this block, so a decision can withdraw without telling anything.
    if (decision.show) {
        words << "tell" << slot_name(decision.slot);
        words << (decision.urgency == Policy::Urgency::Low      ? "low"
                  : decision.urgency == Policy::Urgency::Normal ? "normal"
                                                                : "critical");
        if (decision.transient)
            words << "transient";
        if (!decision.category.isEmpty())
            words << decision.category;
        if (decision.action == Policy::Action::ReviewSync)
            words << "review";
        else if (decision.action == Policy::Action::ResolveSync)
            words << "resolve";
        else if (decision.action == Policy::Action::OpenUrl)
            words << "open";
    }
    // Slots are printed in the order the policy lists them, so that order is part of what a row
    // expects.
    for (const Policy::Slot slot : decision.withdraw)
        words << "withdraw" << slot_name(slot);
    // An event that leads to nothing still needs an entry, so that the answers stay aligned with
    // the events.
    return words.isEmpty() ? QStringLiteral("-") : words.join(' ');
}

// QString rather than a plain literal, because rows append to these phrases with +, as in SYNCED +
// " withdraw sync-error".
const QString SYNCED = "tell sync low transient transfer.complete";
const QString SYNC_ERROR = "tell sync-error critical transfer.error";
const QString TUNNEL_UP = "tell tunnel low transient network.connected";
const QString TUNNEL_ERROR = "tell tunnel-error critical network.error";

} // namespace

// The rule of the app's notifications, event by event: what is told, in which slot it replaces
// the last one, with which hints and action, and what is withdrawn. No bus, no clock.
class tst_QRLNotificationPolicy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this before decisions and then runs decisions once per row. Cells must be
    // streamed in the order and with the types of the columns below.
    void decisions_data()
    {
        QTest::addColumn<QList<QRLUserEvent>>("events");
        QTest::addColumn<bool>("every_sync");
        QTest::addColumn<QStringList>("expected"); // one per event

        // The run of three items is quiet as well, so moving more than one item is not enough to
        // be told.
        QTest::addRow("routine runs are quiet after a box's first")
            << QList<QRLUserEvent>{completed(1), completed(1), completed(3), completed(1)} << false
            << QStringList{SYNCED, "-", "-", "-"};
        // The api run between the two web runs is told, and web's second run is still quiet: first
        // runs are remembered per box.
        QTest::addRow("each box has a first run")
            << QList<QRLUserEvent>{completed(1), completed(1, false, "api"), completed(1)} << false
            << QStringList{SYNCED, SYNCED, "-"};
        // The requested run is told even though it moved 0 items. The unrequested one after it is
        // quiet, so the request does not carry over.
        QTest::addRow("a run the user asked for is told")
            << QList<QRLUserEvent>{completed(1), completed(0, true), completed(0)} << false
            << QStringList{SYNCED, SYNCED, "-"};
        // Tests both sides of the limit, which is inclusive: MANY_ITEMS - 1 is quiet, MANY_ITEMS
        // is told. The leading run uses up the box's first-run notice, which would otherwise hide
        // the difference.
        QTest::addRow("a run of many items is told")
            << QList<QRLUserEvent>{completed(1), completed(Policy::MANY_ITEMS - 1),
                                   completed(Policy::MANY_ITEMS)}
            << false << QStringList{SYNCED, "-", SYNCED};
        // The same kind of routine runs as in the first row, now with every_sync on.
        QTest::addRow("every run when the user asked for that")
            << QList<QRLUserEvent>{completed(1), completed(1), completed(1)} << true
            << QStringList{SYNCED, SYNCED, SYNCED};
        // A changed message is told again without a withdrawal. The fifth event is a routine run
        // of one item, yet it is told because an error was showing; the sixth finds no error left
        // and is quiet.
        QTest::addRow("a sync error once per message, withdrawn by the next completed run")
            << QList<QRLUserEvent>{completed(1),
                                   {Kind::SyncFailed, "web", "Disk full"},
                                   {Kind::SyncFailed, "web", "Disk full"},
                                   {Kind::SyncFailed, "web", "Permission denied"},
                                   completed(1),
                                   completed(1)}
            << false
            << QStringList{SYNCED, SYNC_ERROR, "-", SYNC_ERROR, SYNCED + " withdraw sync-error",
                           "-"};
        // Clearing withdraws the error and forgets its message: the second clear has nothing to
        // do, the next routine run stays quiet, and the same "Disk full" is told again at the end.
        QTest::addRow("a run that moves nothing clears the error quietly")
            << QList<QRLUserEvent>{completed(1),
                                   {Kind::SyncFailed, "web", "Disk full"},
                                   {Kind::SyncCleared, "web"},
                                   {Kind::SyncCleared, "web"},
                                   completed(1),
                                   {Kind::SyncFailed, "web", "Disk full"}}
            << false
            << QStringList{SYNCED, SYNC_ERROR, "withdraw sync-error", "-", "-", SYNC_ERROR};
        // The same text from two boxes is told twice, so repeats are matched per box. The last
        // event is api's first completed run and also follows api's error, hence both parts of its
        // phrase.
        QTest::addRow("another box's error is its own")
            << QList<QRLUserEvent>{{Kind::SyncFailed, "web", "Disk full"},
                                   {Kind::SyncFailed, "api", "Disk full"},
                                   completed(1, false, "api")}
            << false << QStringList{SYNC_ERROR, SYNC_ERROR, SYNCED + " withdraw sync-error"};
        // Going from 12 to 13 files changes the message, so the question is asked again. Once the
        // choice is made the message is forgotten, and the earlier 12-file question counts as new.
        QTest::addRow("a choice is asked once, withdrawn once made")
            << QList<QRLUserEvent>{{Kind::SyncWaiting, "web", "12 files deleted here"},
                                   {Kind::SyncWaiting, "web", "12 files deleted here"},
                                   {Kind::SyncWaiting, "web", "13 files deleted here"},
                                   {Kind::SyncChoiceMade, "web"},
                                   {Kind::SyncChoiceMade, "web"},
                                   {Kind::SyncWaiting, "web", "12 files deleted here"}}
            << false
            << QStringList{"tell sync-choice normal transfer review",
                           "-",
                           "tell sync-choice normal transfer review",
                           "withdraw sync-choice",
                           "-",
                           "tell sync-choice normal transfer review"};
        // Both events are identical, yet each is told: conflict copies are not matched against the
        // previous one as errors are.
        QRLUserEvent conflict{Kind::ConflictCopiesMade, "web", {}, 1};
        conflict.file = "notes.txt";
        QTest::addRow("every new conflict copy is news")
            << QList<QRLUserEvent>{completed(1), conflict, conflict} << false
            << QStringList{SYNCED, "tell conflict normal transfer resolve",
                           "tell conflict normal transfer resolve"};
        // The stop withdraws nothing, since no error was told, and it does not reset the memory
        // that the forwards were up before.
        QTest::addRow("forwards up: told the first time, not on a silent reconnect")
            << QList<QRLUserEvent>{established(),
                                   {Kind::TunnelStopped, "web"},
                                   established(),
                                   established()}
            << false << QStringList{TUNNEL_UP, "-", "-", "-"};
        // The repeated failure is quiet, but the error still counts as told, so the return is
        // announced along with the withdrawal. The last event finds no error and is a silent
        // reconnect again.
        QTest::addRow("forwards up after a told error: told, and the error withdrawn")
            << QList<QRLUserEvent>{established(),
                                   {Kind::TunnelFailed, "web", "Port 3000 is already in use."},
                                   {Kind::TunnelFailed, "web", "Port 3000 is already in use."},
                                   established(),
                                   established()}
            << false
            << QStringList{TUNNEL_UP, TUNNEL_ERROR, "-", TUNNEL_UP + " withdraw tunnel-error", "-"};
        // Stopping also forgets the message, so the same "Connection lost." is told anew. No
        // successful start is needed before a failure is told.
        QTest::addRow("forwards stopped on purpose: the error goes, quietly")
            << QList<QRLUserEvent>{{Kind::TunnelFailed, "web", "Connection lost."},
                                   {Kind::TunnelStopped, "web"},
                                   {Kind::TunnelFailed, "web", "Connection lost."}}
            << false << QStringList{TUNNEL_ERROR, "withdraw tunnel-error", TUNNEL_ERROR};
        QTest::addRow("a tunnel failure without a message is not told")
            << QList<QRLUserEvent>{{Kind::TunnelFailed, "web", ""}} << false << QStringList{"-"};
        QTest::addRow("a forwarded address can be opened")
            << QList<QRLUserEvent>{established("http://localhost:3000/")} << false
            << QStringList{TUNNEL_UP + " open"};
        // These fields are set by name because the short initializer covers only the kind and the
        // box.
        QRLUserEvent detected{Kind::PortDetected, "web"};
        detected.port = 3000;
        detected.local_port = 3000;
        detected.url = "http://localhost:3000";
        QTest::addRow("a port opened in the box is told, with Open")
            << QList<QRLUserEvent>{detected} << false
            << QStringList{"tell port low transient network.connected open"};
        // Three repeat rules side by side: the second watch limit for the box is quiet, the
        // identical box action failure is told again, and the second tray event is quiet. The tray
        // events name no box.
        QTest::addRow("watch limit once, box actions every time, no tray once")
            << QList<QRLUserEvent>{{Kind::WatchLimitReached, "web"},
                                   {Kind::WatchLimitReached, "web"},
                                   {Kind::BoxActionFailed, "web", "refused"},
                                   {Kind::BoxActionFailed, "web", "refused"},
                                   {Kind::NoSystemTray},
                                   {Kind::NoSystemTray}}
            << false << QStringList{"tell watch-limit normal",  "-",
                                    "tell box-action critical", "tell box-action critical",
                                    "tell app normal",          "-"};
    }
    void decisions()
    {
        QFETCH(QList<QRLUserEvent>, events);
        QFETCH(bool, every_sync);
        QFETCH(QStringList, expected);
        // Built anew for each row and kept for all its events, because the policy remembers what
        // it has already told.
        Policy policy;
        Policy::Options options;
        options.every_sync = every_sync;
        QStringList decided;
        for (const QRLUserEvent &event : events)
            decided << describe(policy.decide(event, options));
        // Comparing whole lists also checks their length, so a row with too few or too many
        // expected phrases fails.
        QCOMPARE(decided, expected);
    }
};

// No application object is created, so nothing under test here may depend on one or on an event
// loop.
QTEST_APPLESS_MAIN(tst_QRLNotificationPolicy)
#include "tst_QRLNotificationPolicy.moc"
