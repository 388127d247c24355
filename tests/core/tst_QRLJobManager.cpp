#include "QRLCapturedStderr.h"
#include "QRLJob.h"
#include "QRLJobManager.h"
#include "QRLJobNotifications.h"
#include "QRLKeyValueStore.h"
#include "QRLPreferences.h"
#include "QRLTestMain.h"

#include <QAtomicInt>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <stdexcept>
#include <unistd.h>

using JobList = QList<std::shared_ptr<QRLJob>>;
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

const QString X = QStringLiteral("X");

// A task that runs until released, so a test can act while the job is running.
struct Gate
{
    QSemaphore entered, release;
    QAtomicInt runs;
    std::function<void()> task()
    {
        return [this] {
            runs.ref();
            entered.release();
            release.acquire();
        };
    }
};

std::function<void()> failing(QAtomicInt *runs)
{
    return [runs] {
        runs->ref();
        throw std::runtime_error("not yet");
    };
}

} // namespace

class TestJobManager : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        qrl_install_store(std::make_unique<QRLKeyValueStore>(m_dir.filePath("prefs.json")));
        QRLPreferences::set_value(QRLPreferences::Debug, true);
    }

    void a_job_needs_a_task()
    {
        try {
            QRLJob job(X, {});
            QFAIL("constructed without a task");
        } catch (const std::invalid_argument &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("block is missing"));
        }
    }

    // The first job fails, so it stays pending (in the list, not cancelled) until cancelled.
    void a_pending_name_refuses_a_second_job_data()
    {
        QTest::addColumn<std::optional<QString>>("first");
        QTest::addColumn<std::optional<QString>>("second");
        QTest::addColumn<bool>("allow_dupe");
        QTest::addColumn<bool>("cancel_first");
        QTest::addColumn<bool>("accepted");
        const std::optional<QString> none;
        QTest::addRow("same name")
            << std::optional(X) << std::optional(X) << false << false << false;
        QTest::addRow("same name, duplicates allowed")
            << std::optional(X) << std::optional(X) << true << false << true;
        QTest::addRow("first cancelled")
            << std::optional(X) << std::optional(X) << false << true << true;
        QTest::addRow("other name")
            << std::optional(X) << std::optional(QStringLiteral("Y")) << false << false << true;
        QTest::addRow("both unnamed") << none << none << false << false << true;
    }
    void a_pending_name_refuses_a_second_job()
    {
        QFETCH(std::optional<QString>, first);
        QFETCH(std::optional<QString>, second);
        QFETCH(bool, allow_dupe);
        QFETCH(bool, cancel_first);
        QFETCH(bool, accepted);

        QRLJobManager manager;
        QAtomicInt first_runs, second_runs;
        QCOMPARE(manager.add_new(first, false, failing(&first_runs)), std::optional(true));
        const std::shared_ptr<QRLJob> job = manager.jobs().value(0);
        QTRY_VERIFY(job->failed());
        if (cancel_first)
            manager.cancel(*first);

        const std::optional<bool> result =
            manager.add_new(second, allow_dupe, failing(&second_runs));
        QCOMPARE(result, accepted ? std::optional(true) : std::nullopt);
        QCOMPARE(manager.jobs().size(), accepted ? 2 : 1);
        if (accepted)
            QTRY_COMPARE(second_runs.loadAcquire(), 1);
        else
            QCOMPARE(second_runs.loadAcquire(), 0);
        QCOMPARE(first_runs.loadAcquire(), 1);
    }

    void cancel_by_name_touches_the_first_job_only()
    {
        QRLJobManager manager;
        QAtomicInt runs;
        manager.add_new(X, true, failing(&runs));
        manager.add_new(X, true, failing(&runs));
        const JobList jobs = manager.find(X);
        QCOMPARE(jobs.size(), 2);
        QTRY_VERIFY(jobs[0]->failed() && jobs[1]->failed());

        manager.cancel(X);
        QVERIFY(jobs[0]->cancelled());
        QVERIFY(!jobs[1]->cancelled());

        manager.process_jobs(); // drops the cancelled job, retries the other
        QCOMPARE(manager.jobs(), JobList{jobs[1]});
        QTRY_COMPARE(runs.loadAcquire(), 3);
    }

    // A throwing task never escapes: it is logged, recorded and run again at the next pass.
    void a_failing_task_is_logged_and_retried_until_it_completes_data()
    {
        QTest::addColumn<bool>("std_exception");
        QTest::addColumn<QString>("logged");
        QTest::addRow("std exception") << true << QStringLiteral("] std::runtime_error: boom\n");
        QTest::addRow("anything thrown") << false << QStringLiteral("] int: (no message)\n");
    }
    void a_failing_task_is_logged_and_retried_until_it_completes()
    {
        QFETCH(bool, std_exception);
        QFETCH(QString, logged);

        QRLJobManager manager;
        // Queued to this thread, as a receiver elsewhere in the app would get it. Jobs of other
        // tests may still announce themselves: count only the announcements of this one.
        std::shared_ptr<QRLJob> job;
        int completions = 0;
        QObject context;
        connect(QRLJobNotifications::instance(), &QRLJobNotifications::job_completed, &context,
                [&](std::shared_ptr<QRLJob> done) { completions += done == job ? 1 : 0; });
        QAtomicInt runs;
        const auto task = [&runs, std_exception] {
            if (runs.fetchAndAddOrdered(1) < 2) {
                if (std_exception)
                    throw std::runtime_error("boom");
                throw 42;
            }
        };
        const QByteArray log = captured_stderr([&] {
            manager.add_new(X, false, task);
            job = manager.jobs().value(0);
            // Each pass starts exactly one attempt; wait for it to end before the next pass.
            for (int attempt = 1; attempt <= 2; ++attempt) {
                QTRY_VERIFY(runs.loadAcquire() == attempt && job->failed() && !job->running());
                manager.process_jobs();
            }
            QTRY_VERIFY(job->completed());
        });

        QCOMPARE(runs.loadAcquire(), 3);
        QVERIFY(!job->failed());
        QVERIFY(job->last_error());
        QTRY_COMPARE(completions, 1);
        const QString expected =
            QStringLiteral("quarlo: Error: ") + job->description() + QStringLiteral("[X") + logged;
        // Each line after its time stamp.
        QString without_times = QString::fromUtf8(log);
        without_times.remove(
            QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )"),
                               QRegularExpression::MultilineOption));
        QCOMPARE(without_times, expected + expected);

        // Completed but still listed: the name stays taken until the next pass drops the job.
        QCOMPARE(manager.add_new(X, false, [] {}), std::nullopt);
        manager.process_jobs();
        QVERIFY(manager.jobs().isEmpty());
        QCOMPARE(manager.add_new(X, false, [] {}), std::optional(true));
    }

    // A pass during a run neither starts the task again nor drops the job; cancelling stops
    // nothing that runs, but the job leaves at the first pass after it ends.
    void a_running_job_runs_once_and_leaves_after_it_ends_data()
    {
        QTest::addColumn<bool>("cancel_all");
        QTest::addRow("left to finish") << false;
        QTest::addRow("cancelled while running") << true;
    }
    void a_running_job_runs_once_and_leaves_after_it_ends()
    {
        QFETCH(bool, cancel_all);

        QRLJobManager manager;
        Gate gate;
        manager.add_new(X, false, gate.task());
        QVERIFY(gate.entered.tryAcquire(1, 10000));
        const std::shared_ptr<QRLJob> job = manager.jobs().value(0);
        QVERIFY(job->running());
        if (cancel_all)
            manager.cancel_all();
        manager.process_jobs();
        QCOMPARE(manager.jobs(), JobList{job});

        gate.release.release();
        QTRY_VERIFY(!job->running());
        QVERIFY(job->completed());
        manager.process_jobs();
        QVERIFY(manager.jobs().isEmpty());
        QCOMPARE(gate.runs.loadAcquire(), 1);
        QVERIFY(!gate.entered.tryAcquire()); // the pass during the run started nothing
    }
};

QRL_TEST_MAIN(TestJobManager)
#include "tst_QRLJobManager.moc"
