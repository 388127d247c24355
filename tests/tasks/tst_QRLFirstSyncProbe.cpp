/*
 * Checks the two decisions around a first sync: which file counts and flags lead to a question for
 * the user, and which sync run each answer turns into. Both tests are table-driven: Qt Test pairs
 * each one with its _data slot by name, and QFETCH must use the column names and types declared
 * there. Folders and the box appear only as counts and plain strings, so nothing has to be set up
 * first.
 */
#include "QRLFirstSyncProbe.h"
#include "QRLTestMain.h"

#include <QTest>

using Probe = QRLFirstSyncProbe;

class TestFirstSyncProbe : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decide_data()
    {
        QTest::addColumn<int>("here_only");
        QTest::addColumn<int>("box_only");
        QTest::addColumn<int>("both");
        QTest::addColumn<bool>("no_archives");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("ask");
        QTest::addRow("different files on both sides, never synced")
            << 2 << 3 << 1 << true << false << true;
        QTest::addRow("one side's files only") << 4 << 5 << 0 << true << false << false;
        // Two files that differ raise no question here, since archives exist and nothing is
        // pending; the next row changes only the pending flag and does ask.
        QTest::addRow("synced before") << 0 << 0 << 2 << false << false << false;
        // Asked again after a restart of monitoring: the archives exist by then.
        QTest::addRow("asked already") << 0 << 0 << 2 << false << true << true;
        // A pending question lapses once the counts no longer call for it: one file here only and
        // nothing in the box.
        QTest::addRow("asked already, nothing differs now")
            << 1 << 0 << 0 << false << true << false;
    }
    void decide()
    {
        QFETCH(int, here_only);
        QFETCH(int, box_only);
        QFETCH(int, both);
        QFETCH(bool, no_archives);
        QFETCH(bool, pending);
        QFETCH(bool, ask);
        const Probe::Decision decision =
            Probe::decide({{here_only, box_only, both}, no_archives, pending});
        QCOMPARE(decision.ask, ask);
        if (ask)
            QCOMPARE(decision.reason,
                     QStringLiteral("This computer's folder and the box's workspace both hold "
                                    "files (%1 here only, %2 in the box only, %3 different on "
                                    "both sides); nothing was synced yet. Choose which side's "
                                    "version wins where they differ, or keep both.")
                         .arg(here_only)
                         .arg(box_only)
                         .arg(both));
        else
            QVERIFY(decision.reason.isEmpty());
    }

    void choices_data()
    {
        QTest::addColumn<Probe::Choice>("choice");
        QTest::addColumn<QString>("winner");
        QTest::addColumn<bool>("copies");
        QTest::addRow("this computer's") << Probe::Choice::UseLocal << "/l" << false;
        QTest::addRow("the box's") << Probe::Choice::UseBox << "ssh://box" << false;
        // KeepBoth still names the box as the winning root, so the copies flag alone tells it from
        // UseBox.
        QTest::addRow("both") << Probe::Choice::KeepBoth << "ssh://box" << true;
    }
    void choices()
    {
        QFETCH(Probe::Choice, choice);
        QFETCH(QString, winner);
        QFETCH(bool, copies);
        const QRLFileSyncRun run = Probe::run_for(choice, "/l", "ssh://box");
        QCOMPARE(run.kind, QRLFileSyncRun::FirstSync);
        QCOMPARE(run.force_root, winner);
        QCOMPARE(run.copies, copies);
        QVERIFY(run.paths.isEmpty());
        QVERIFY(!run.whole);
    }
};

QRL_TEST_MAIN(TestFirstSyncProbe)
#include "tst_QRLFirstSyncProbe.moc"
