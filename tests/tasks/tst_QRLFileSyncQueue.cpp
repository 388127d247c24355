#include "QRLFileSyncQueue.h"
#include "QRLTestMain.h"

#include <QTest>
#include <thread>

using Queue = QRLFileSyncQueue;
using Run = QRLFileSyncRun;
using State = Queue::State;
using Step = Queue::Step;

class TestFileSyncQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // An ask in each state of the task, with a unison running or not, runs queued or not, and
    // the first sync's question open or not.
    void requests_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("queued");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<Step>("step");
        QTest::addRow("not monitoring") << State::Idle << false << false << false << Step::None;
        QTest::addRow("not monitoring, a run ending")
            << State::Idle << true << false << false << Step::None;
        QTest::addRow("during a run") << State::Syncing << true << false << false << Step::Follow;
        QTest::addRow("a run still ending")
            << State::Monitoring << true << false << false << Step::Follow;
        QTest::addRow("a failed run still ending")
            << State::Error << true << false << false << Step::Follow;
        QTest::addRow("monitoring") << State::Monitoring << false << false << false << Step::Start;
        QTest::addRow("after a failed run")
            << State::Error << false << false << false << Step::Start;
        QTest::addRow("deletions waiting")
            << State::Waiting << false << false << false << Step::Start;
        QTest::addRow("first sync unanswered")
            << State::Waiting << false << false << true << Step::Hold;
        QTest::addRow("first sync answered")
            << State::Waiting << false << true << true << Step::Start;
        QTest::addRow("first sync unanswered, a run ending")
            << State::Monitoring << true << false << true << Step::Follow;
    }
    void requests()
    {
        QFETCH(State, state);
        QFETCH(bool, running);
        QFETCH(bool, queued);
        QFETCH(bool, pending);
        QFETCH(Step, step);
        Queue queue;
        if (queued)
            queue.queue(Run{Run::FirstSync});
        queue.set_choice_pending(pending);
        queue.schedule_retry();
        QCOMPARE(queue.request(state, running), step);
        // One more run follows the one that goes on, however many asks came.
        QCOMPARE(queue.follows(), step == Step::Follow);
        QCOMPARE(queue.request(state, running), step);
        // Any ask cancels a retry that was due.
        QVERIFY(!queue.take_retry());
        if (step == Step::Start) {
            QCOMPARE(queue.begin().kind, queued ? Run::FirstSync : Run::Sync);
            QVERIFY(!queue.follows());
        }
    }

    // Queued runs come before a plain one: one queued first goes ahead of the others, the rest
    // in the order queued.
    void order()
    {
        Queue queue;
        queue.queue(Run{Run::Delete});
        queue.queue(QList<Run>{Run{Run::Restore, "/l"}, Run{Run::Restore, "ssh://box"}});
        queue.queue_first(Run{Run::Probe});
        QList<Run> runs;
        while (queue.has_queued())
            runs << queue.begin();
        runs << queue.begin();
        QList<Run::Kind> kinds;
        for (const Run &run : runs)
            kinds << run.kind;
        QCOMPARE(kinds, (QList<Run::Kind>{Run::Probe, Run::Delete, Run::Restore, Run::Restore,
                                          Run::Sync}));
        QCOMPARE(runs[2].force_root, "/l");
        QCOMPARE(runs[3].force_root, "ssh://box");
    }

    // A stop drops the queued runs and the follow-up (choices are made again), not the first
    // sync's open question.
    void stop()
    {
        Queue queue;
        queue.queue(Run{Run::Delete});
        queue.set_choice_pending(true);
        QCOMPARE(queue.request(State::Syncing, true), Step::Follow);
        queue.stop();
        QVERIFY(!queue.follows());
        QVERIFY(!queue.has_queued());
        QCOMPARE(queue.request(State::Monitoring, false), Step::Hold);
    }

    // A retry is due once; a stop of the run cancels it.
    void retries()
    {
        Queue queue;
        queue.schedule_retry();
        QVERIFY(queue.take_retry());
        QVERIFY(!queue.take_retry());
        queue.schedule_retry();
        queue.cancel_retry();
        QVERIFY(!queue.take_retry());
    }

    // The user's ask (from any thread) marks the next run that starts, and only that one.
    void the_users_run()
    {
        Queue queue;
        std::thread([&queue] { queue.user_asked(); }).join();
        QVERIFY(!queue.run_requested());
        queue.begin();
        QVERIFY(queue.run_requested());
        queue.begin();
        QVERIFY(!queue.run_requested());
    }
};

QRL_TEST_MAIN(TestFileSyncQueue)
#include "tst_QRLFileSyncQueue.moc"
