/*
 * Checks the texts and the image name that a sync status is turned into. Each data row pairs a
 * filled-in status with the expected status line, description and image, and one test function
 * compares all three. A second table covers the wording of the time since the last sync. A fixed
 * current time is passed in, so no result depends on the clock.
 */
#include "QRLFileSyncStatus.h"
#include "QRLTestMain.h"

#include <QTest>

using Status = QRLFileSyncStatus;
using State = QRLFileSyncStatus::State;
// Lets the struct travel through QTest columns and QFETCH. The macro specializes a Qt template, so
// it has to stand outside the anonymous namespace and before the first addColumn with this type.
Q_DECLARE_METATYPE(QRLFileSyncStatus)

namespace {

// Ages are built by subtracting seconds from this moment.
const QDateTime NOW = QDateTime(QDate(2027, 1, 4), QTime(12, 0));

// Baseline with nothing in the way of syncing: enabled, box running, connected. Rows then switch
// off or add just what they are about.
Status status(State state)
{
    Status s;
    s.state = state;
    s.enabled = true;
    s.box_running = true;
    s.connected = true;
    return s;
}

} // namespace

class TestFileSyncStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void texts_data()
    {
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("image");
        // One variable is changed from row to row, and each row stores a copy. Fields set earlier
        // carry over until the next status() call, so moving a row can change what it tests.
        Status s = status(State::Idle);
        // Being disabled wins over the conflict copies: the line stays empty in spite of the count
        // of 2.
        s.enabled = false;
        s.conflict_copies = 2;
        QTest::addRow("off: no line") << s << ""
                                      << "State: Disabled"
                                      << "state-gray";
        s = status(State::Idle);
        // With the box stopped and the connection gone at once, the stopped box is the reason
        // shown. The next two rows clear one cause at a time, so offline and then starting come
        // through.
        s.box_running = false;
        s.connected = false;
        QTest::addRow("paused, box stopped first") << s << "Paused: the box is not running"
                                                   << "State: Not Monitoring"
                                                   << "state-gray";
        s.box_running = true;
        QTest::addRow("paused, offline") << s << "Paused: offline"
                                         << "State: Not Monitoring"
                                         << "state-gray";
        s.connected = true;
        QTest::addRow("paused, starting") << s << "Paused: starting"
                                          << "State: Not Monitoring"
                                          << "state-gray";
        s = status(State::Monitoring);
        QTest::addRow("watching, never synced") << s << "Watching · not synced yet"
                                                << "State: Monitoring"
                                                << "state-green";
        // 150 seconds are two and a half minutes, shown as 2: the age is rounded down.
        s.last_synced_at = NOW.addSecs(-150);
        s.conflict_copies = 1;
        s.ignored = 3;
        QTest::addRow("watching, all counts")
            << s << "Watching · Synced 2 minutes ago · 1 conflict copy · 3 ignored"
            << "State: Monitoring"
            << "state-green";
        s = status(State::Syncing);
        // A run of 19 items shows no progress numbers, while the 480 below do. The rows do not pin
        // the exact limit between them.
        s.items_planned = 19;
        s.items_done = 4;
        s.conflict_copies = 2;
        QTest::addRow("a short run") << s << "Syncing… · 2 conflict copies"
                                     << "State: Syncing"
                                     << "state-yellow";
        s.items_planned = 480;
        s.items_done = 12;
        s.conflict_copies = 0;
        QTest::addRow("a long run") << s << "Syncing 12 of 480…"
                                    << "State: Syncing 12 of 480"
                                    << "state-yellow";
        s = status(State::Error);
        s.error_message = "Could not sync big.bin: No space left on device";
        // Set to show that an error leaves the conflict count out of the line.
        s.conflict_copies = 4;
        QTest::addRow("failed: the message alone")
            << s << "Sync failed: Could not sync big.bin: No space left on device"
            << "State: Error! Could not sync big.bin: No space left on device"
            << "state-red";
        s = status(State::Waiting);
        s.waiting_reason = "The sync would delete 60 files on the box; nothing was deleted yet.";
        QTest::addRow("waiting") << s << "Waiting for you: " + s.waiting_reason
                                 << "State: Waiting! " + s.waiting_reason << "state-yellow";
    }
    void texts()
    {
        QFETCH(Status, status);
        QFETCH(QString, line);
        QFETCH(QString, description);
        QFETCH(QString, image);
        // Only the line contains an age, so it alone takes the current time.
        QCOMPARE(status.line(NOW), line);
        QCOMPARE(status.description(), description);
        QCOMPARE(status.image(), image);
    }

    void synced_ago_data()
    {
        // Because -1 is taken as the mark for "never", a time in the future needs another negative
        // number, here -30.
        QTest::addColumn<int>("seconds"); // -1: never
        QTest::addColumn<QString>("text");
        QTest::addRow("never") << -1 << "Not synced yet";
        QTest::addRow("in the future (clock set back)") << -30 << "Synced just now";
        QTest::addRow("seconds") << 59 << "Synced just now";
        QTest::addRow("one minute") << 60 << "Synced 1 minute ago";
        // Last second before the unit changes: 3599 / 60 gives 59 whole minutes, and one second
        // more reads as 1 hour.
        QTest::addRow("minutes") << 3599 << "Synced 59 minutes ago";
        QTest::addRow("one hour") << 3600 << "Synced 1 hour ago";
        QTest::addRow("hours") << 3 * 3600 + 5 << "Synced 3 hours ago";
        QTest::addRow("one day") << 86400 << "Synced 1 day ago";
        QTest::addRow("days") << 2 * 86400 << "Synced 2 days ago";
    }
    void synced_ago()
    {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        // A null date stands for "never". For -30 the minus signs cancel and the sync lies 30
        // seconds after NOW.
        const QDateTime then = seconds == -1 ? QDateTime() : NOW.addSecs(-seconds);
        QCOMPARE(Status::synced_ago_text(then, NOW), text);
    }
};

QRL_TEST_MAIN(TestFileSyncStatus)
#include "tst_QRLFileSyncStatus.moc"
