#include "QRLFileSyncLink.h"
#include "QRLFileSyncTask.h"
#include "QRLTestMain.h"

#include <QTest>
#include <thread>

// How the watcher and timer threads reach a sync task: their calls run on the task's thread
// while it lives, and are dropped once it is gone, also when they were queued before.
class TestFileSyncLink : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void calls_reach_the_task_only_while_it_lives()
    {
        auto task = std::make_unique<QRLFileSyncTask>(nullptr);
        const auto link = std::make_shared<QRLFileSyncLink>(task.get());
        QList<Qt::HANDLE> ran_on;
        const auto record = [&ran_on](QRLFileSyncTask *) { ran_on << QThread::currentThreadId(); };
        std::thread([link, record] { link->post(record); }).join();
        QCOMPARE(ran_on.size(), 0); // queued, not run on the other thread
        QTRY_COMPARE(ran_on.size(), 1);
        QCOMPARE(ran_on.first(), QThread::currentThreadId());

        // Queued, then the task goes before its thread gets to it; then posted after it went.
        std::thread([link, record] { link->post(record); }).join();
        link->detach();
        task.reset();
        std::thread([link, record] { link->post(record); }).join();
        QTest::qWait(50);
        QCOMPARE(ran_on.size(), 1);
    }

    // Each request has its number, from any thread.
    void requests_are_numbered()
    {
        QRLFileSyncLink link(nullptr);
        std::thread a([&link] {
            for (int i = 0; i < 500; ++i)
                link.request();
        });
        std::thread b([&link] {
            for (int i = 0; i < 500; ++i)
                link.request();
        });
        a.join();
        b.join();
        QCOMPARE(link.requests(), quint64(1000));
        QCOMPARE(link.request(), quint64(1001));
    }
};

QRL_TEST_MAIN(TestFileSyncLink)
#include "tst_QRLFileSyncLink.moc"
