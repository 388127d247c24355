/*
 * Checks how the end of a unison run is turned into a verdict: its kind, the message to show, and
 * whether to retry, make the run again, review or count as synced. Each row pairs the inputs of
 * one ended run with the outcome expected from Outcome::classify(), a function of these inputs
 * alone, so no process is started. plain() and make() build the two halves of a row, and
 * toString() makes a mismatch readable.
 */
#include "QRLChildProcess.h"
#include "QRLFileSyncOutcome.h"
#include "QRLTestMain.h"

#include <QTest>

using Outcome = QRLFileSyncOutcome;
using Kind = QRLFileSyncOutcome::Kind;
// Both types are columns of the table below, and QTest stores and fetches columns by their
// metatype.
Q_DECLARE_METATYPE(QRLFileSyncOutcome::Inputs)
Q_DECLARE_METATYPE(QRLFileSyncOutcome)

namespace {

// Sets the exit status and leaves the rest at its defaults, so a row names only what makes its
// case special.
Outcome::Inputs plain(int status = 0)
{
    Outcome::Inputs in;
    in.status = status;
    return in;
}

// The rows pass five bare flags, so their order is the key to reading them: new_error, retry,
// requeue, review, synced.
Outcome make(Kind kind, const QString &message, bool new_error, bool retry, bool requeue,
             bool review, bool synced)
{
    Outcome outcome;
    outcome.kind = kind;
    outcome.message = message;
    outcome.new_error = new_error;
    outcome.retry = retry;
    outcome.requeue = requeue;
    outcome.review = review;
    outcome.synced = synced;
    return outcome;
}

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Completed:
        return "completed";
    case Kind::Ended:
        return "ended";
    case Kind::RetryQuietly:
        return "retry quietly";
    case Kind::Failed:
        return "failed";
    case Kind::Dropped:
        return "dropped";
    }
    // Reached only by a value outside the enum, as each case above returns.
    return "?";
}

} // namespace

namespace QTest {
// QCOMPARE calls this to print both sides when they differ. It has to be declared before the first
// comparison of outcomes, or the general template would be used instead.
template <> char *toString(const QRLFileSyncOutcome &o)
{
    // QTest frees the text with delete[], which is why it is copied with qstrdup().
    return qstrdup(QStringLiteral("%1 \"%2\" new_error=%3 retry=%4 requeue=%5 review=%6 "
                                  "synced=%7")
                       .arg(QLatin1String(kind_name(o.kind)), o.message)
                       .arg(o.new_error)
                       .arg(o.retry)
                       .arg(o.requeue)
                       .arg(o.review)
                       .arg(o.synced)
                       .toUtf8()
                       .constData());
}
} // namespace QTest

class TestFileSyncOutcome : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void classify_data()
    {
        QTest::addColumn<Outcome::Inputs>("inputs");
        QTest::addColumn<Outcome>("expected");
        // The row takes copies, so a block can go on changing the same inputs for its next row;
        // what was set earlier still holds there.
        const auto row = [](const char *name, const Outcome::Inputs &in, const Outcome &out) {
            QTest::addRow("%s", name) << in << out;
        };
        row("completed", plain(0), make(Kind::Completed, {}, false, false, false, true, true));
        {
            // Both unsynced items are held deletions, 2 - 2 = 0, so nothing failed and there is no
            // message. The run still does not count as synced.
            Outcome::Inputs in = plain(1);
            in.unsynced = 2;
            in.held_deletions = 2;
            row("deletions held back: ended, not synced", in,
                make(Kind::Ended, {}, false, false, false, true, false));
        }
        {
            // The message is passed on, but new_error and retry stay false, since both were dealt
            // with when the line came in. What differs in the next rows is requeue: a run with a
            // purpose of its own must not get lost.
            Outcome::Inputs in = plain(2);
            in.error = QStringLiteral("Lost connection with the server");
            row("an error line: reported and retried already", in,
                make(Kind::Failed, in.error.value(), false, false, false, false, false));
            in.run = QRLFileSyncRun::Delete;
            row("an error line in the user's run: made again", in,
                make(Kind::Failed, in.error.value(), false, false, true, false, false));
            in.run = QRLFileSyncRun::Probe;
            row("an error line in a probe: made again", in,
                make(Kind::Failed, in.error.value(), false, false, true, false, false));
            in.syncing = false;
            row("an error line, then stopped: still made again", in,
                make(Kind::Failed, in.error.value(), false, false, true, false, false));
        }
        {
            // A stopped run is dropped without a message, but unison's status still tells whether
            // the work was done: 0 counts as synced, 15 does not.
            Outcome::Inputs in = plain(0);
            in.syncing = false;
            row("stopped, unison finished", in,
                make(Kind::Dropped, {}, false, false, false, false, true));
            in.status = 15;
            row("stopped, unison killed", in,
                make(Kind::Dropped, {}, false, false, false, false, false));
        }
        {
            // The one failure here with a new error and no retry.
            Outcome::Inputs in = plain(QRLChildProcess::LAUNCH_FAILED_STATUS);
            in.launch_failed = true;
            row("no unison", in,
                make(Kind::Failed, "Could not start the file synchroniser (unison)", true, false,
                     false, false, false));
        }
        {
            // Status 1 with unsynced items is a success for a probe, which is there to list them;
            // it gives a review but does not count as synced.
            Outcome::Inputs in = plain(1);
            in.run = QRLFileSyncRun::Probe;
            in.unsynced = 3; // what it was for
            row("a probe that listed", in,
                make(Kind::Completed, {}, false, false, false, true, false));
            in.status = 3;
            row("a failed probe is made again", in,
                make(Kind::Failed,
                     "Could not compare this computer's folder with the box's (unison ended "
                     "with 3)",
                     true, true, true, false, false));
        }
        {
            // The one unsynced item is a file that changed while it was copied, so the run is
            // repeated without bothering the user.
            Outcome::Inputs in = plain(1);
            in.failures = QStringList{"notes.txt: has been modified during synchronization"};
            in.changed_meanwhile = in.failures;
            in.unsynced = 1;
            row("written to while copied", in,
                make(Kind::RetryQuietly, {}, false, true, false, true, false));
            // notes.txt is neither named nor counted: the message takes the first real failure,
            // big.bin, and "1 more" is c.
            in.failures << "big.bin: No space left on device"
                        << "c: Permission denied";
            in.unsynced = 3;
            row("and real failures", in,
                make(Kind::Failed, "Could not sync big.bin: No space left on device (and 1 more)",
                     true, true, false, true, false));
        }
        {
            // One changed file does not account for two unsynced items, so the quiet retry is off.
            // No other failure has a name, so the message gives the number.
            Outcome::Inputs in = plain(1);
            in.failures = QStringList{"notes.txt: modified during synchronization"};
            in.changed_meanwhile = in.failures;
            in.unsynced = 2; // one more than listed
            row("more unsynced than the changed files", in,
                make(Kind::Failed, "Could not sync 2 items", true, true, false, true, false));
        }
        {
            // 4 unsynced less 3 held deletions leaves 1, which also tries the singular "item".
            Outcome::Inputs in = plain(1);
            in.unsynced = 4;
            in.held_deletions = 3;
            row("one skipped besides held deletions", in,
                make(Kind::Failed, "Could not sync 1 item", true, true, false, true, false));
        }
    }
    void classify()
    {
        QFETCH(Outcome::Inputs, inputs);
        QFETCH(Outcome, expected);
        QCOMPARE(Outcome::classify(inputs), expected);
    }
};

QRL_TEST_MAIN(TestFileSyncOutcome)
#include "tst_QRLFileSyncOutcome.moc"
