/*
 * Checks that work handed to a background queue runs off the main thread, and that work passed on
 * with run_on_main or run_on_main_after comes back to it. The queued lambdas write to locals of
 * the test by reference. Each test therefore turns the event loop with a QTRY macro until the last
 * of them has run.
 */
#include "QRLKernel.h"
#include "QRLTestMain.h"

#include <QAtomicInt>
#include <QThread>

class TestKernel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void main_queue_work_from_any_thread_runs_on_the_main_thread()
    {
        QThread *main = QThread::currentThread();
        QThread *ran_on_pool = nullptr;
        QThread *soon_on = nullptr;
        QThread *later_on = nullptr;
        bool soon_was_synchronous = true;
        concurrent_queue([&] {
            ran_on_pool = QThread::currentThread();
            run_on_main([&] { soon_on = QThread::currentThread(); });
            soon_was_synchronous = soon_on != nullptr;
            run_on_main_after(std::chrono::milliseconds(50), [&] { later_on = QThread::currentThread(); });
        });
        QTRY_VERIFY(later_on != nullptr);
        QVERIFY(ran_on_pool != main);
        QVERIFY(!soon_was_synchronous);
        QCOMPARE(soon_on, main);
        QCOMPARE(later_on, main);
        QVERIFY(is_main_thread());
    }

    void delayed_work_keeps_its_order()
    {
        QStringList order;
        run_on_main_after(std::chrono::milliseconds(60), [&] { order << QStringLiteral("late"); });
        run_on_main_after(std::chrono::milliseconds(0), [&] { order << QStringLiteral("now"); });
        run_on_main([&] { order << QStringLiteral("soon"); });
        // Only the last entry is pinned below: the 60 ms lambda must come after the other two,
        // whose order between themselves is left open.
        QTRY_COMPARE(order.size(), 3);
        QCOMPARE(order.last(), QStringLiteral("late"));
    }
};

QRL_TEST_MAIN(TestKernel)
#include "tst_QRLKernel.moc"
