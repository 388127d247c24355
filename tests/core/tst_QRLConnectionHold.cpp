#include "QRLConnectionHold.h"
#include "QRLTestMain.h"

// The settled view of the connection that the boxes' tunnels and sync run by, replayed from
// sequences of the app's states. A step is "<what>=<expected>": what is up (connected), drop
// (a user, not connected), out (no user: signed out) or "wait MS"; expected is off, held or
// outage (held, not connected). The grace is 300 ms.
class tst_QRLConnectionHold : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sequences_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addRow("never connected") << QStringList{"drop=off", "wait 400=off"};
        QTest::addRow("connected") << QStringList{"up=held"};
        QTest::addRow("a short outage is ridden out")
            << QStringList{"up=held", "drop=outage", "wait 150=outage", "up=held", "wait 400=held"};
        QTest::addRow("an outage that outlasts the grace ends it")
            << QStringList{"up=held", "drop=outage", "wait 450=off", "up=held"};
        // Another failure within the outage does not extend it; a reconnect starts anew.
        QTest::addRow("timed from the outage's start") << QStringList{
            "up=held", "drop=outage", "wait 200=outage", "drop=outage", "wait 250=off"};
        QTest::addRow("a reconnect starts a new outage")
            << QStringList{"up=held", "drop=outage", "wait 200=outage",
                           "up=held", "drop=outage", "wait 200=outage"};
        QTest::addRow("signing out ends it at once") << QStringList{"up=held", "out=off"};
        QTest::addRow("signing out during an outage")
            << QStringList{"up=held", "drop=outage", "out=off", "wait 400=off"};
    }
    void sequences()
    {
        QFETCH(QStringList, steps);
        QRLConnectionHold hold(std::chrono::milliseconds(300));
        for (const QString &step : steps) {
            const QString what = step.section('=', 0, 0);
            const QString expected = step.section('=', 1);
            if (what == "up")
                hold.update(true, true);
            else if (what == "drop")
                hold.update(true, false);
            else if (what == "out")
                hold.update(false, false);
            else
                QTest::qWait(what.section(' ', 1).toInt());
            const QString now = hold.outage() ? "outage" : hold.held() ? "held" : "off";
            QVERIFY2(now == expected, qPrintable(step + " gave " + now));
        }
    }
};

QRL_TEST_MAIN(tst_QRLConnectionHold)
#include "tst_QRLConnectionHold.moc"
