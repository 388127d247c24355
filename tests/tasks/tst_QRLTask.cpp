/*
 * Runs real child processes through a task's life: start, stop, kill, restart, destruction and
 * failed launch. Each test watches the task's child pointer, its recorded launches and statuses,
 * the manager's task list and the captured log. Starting creates the child at once, while launch,
 * output and end arrive later through the event loop, so the tests wait for those with a timeout.
 * One app object serves all the tests, so the manager's list has to be empty again after each one.
 */
#include "ChildFixture.h"
#include "QRLApp.h"
#include "QRLTask.h"
#include "QRLTaskManager.h"
#include "QRLTestMain.h"

#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

using ChildFixture::WAIT_MS;
using TestApp = ChildFixture::TaskApp;

// Commands for a child that stays alive until a test ends it.
const QStringList LONG_RUNNING = {"out", "ready", "sleep", "60000"};

} // namespace

class TestTask : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Holds the manager in which launched tasks are registered; it is shared by the test slots and
    // installed as the app for the whole run.
    TestApp m_app;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(ChildFixture::path()), "QUARLO_CHILD_FIXTURE not built");
        ChildFixture::enable_debug_log(m_dir.path());
        qrl_install_app(&m_app);
    }
    void cleanupTestCase() { qrl_install_app(nullptr); }

    // Runs after each test slot, when the slot's local task is already destroyed, so a pointer
    // still listed here would dangle into the next test.
    void cleanup()
    {
        m_app.manager.kill_all();
        QVERIFY(m_app.manager.tasks().isEmpty());
    }

    void a_run_is_logged_and_registered_until_the_child_ends()
    {
        ChildFixture::LogCapture log;
        ChildFixture::Task task({"out", "hello", "wait", "exit", "2"});
        QSignalSpy child_changes(&task, &QRLTask::child_process_changed);
        const QString name = qrl_object_text(&task);

        task.start();
        QVERIFY(task.child_process());
        // The first change is the child being set; it comes from start() itself, before any event
        // is processed.
        QCOMPARE(child_changes.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(task.launches, 1, WAIT_MS);
        QCOMPARE(m_app.manager.tasks(), QList<QRLTask *>{&task});
        QTRY_VERIFY_WITH_TIMEOUT(log.find(QStringLiteral("hello")) >= 0, WAIT_MS);

        // The output was awaited first, so the child is known to be past "hello"; the newline then
        // releases its "wait" and it exits with 2.
        task.child_process()->input(QStringLiteral("\n"));
        QTRY_COMPARE_WITH_TIMEOUT(task.statuses, QList<int>{2}, WAIT_MS);
        QCOMPARE(task.child_process(), nullptr);
        // The second change is the child pointer going back to null at the end of the run.
        QCOMPARE(child_changes.size(), 2);
        QVERIFY(m_app.manager.tasks().isEmpty());

        const int starting = log.find(QStringLiteral("starting ") + name);
        const int adding = log.find(QStringLiteral("adding task: ") + name);
        const int output = log.find(QStringLiteral("hello"));
        const int removing = log.find(QStringLiteral("removing task: ") + name);
        QVERIFY(starting >= 0);
        // A missing text gives -1, so once "starting" is known to be at 0 or later, the rising
        // chain also proves that the other three were found.
        QVERIFY(starting < adding && adding < output && output < removing);
    }

    void stop_asks_the_child_to_terminate()
    {
        ChildFixture::LogCapture log;
        ChildFixture::Task task(LONG_RUNNING);
        task.stop(); // no child: nothing
        QCOMPARE(log.find(QStringLiteral("stopping ")), -1);

        task.start();
        QTRY_COMPARE_WITH_TIMEOUT(task.launches, 1, WAIT_MS);
        task.stop();
        QVERIFY(log.find(QStringLiteral("stopping ") + qrl_object_text(&task)) >= 0);
        QVERIFY(task.child_process()); // until the child reports its end
        // A child ended by a signal reports the base plus the signal number, which tells it apart
        // from a plain exit code.
        QTRY_COMPARE_WITH_TIMEOUT(
            task.statuses, QList<int>{QRLChildProcess::SIGNAL_STATUS_BASE + SIGTERM}, WAIT_MS);
        QCOMPARE(task.child_process(), nullptr);
    }

    void restart_without_a_child_only_starts()
    {
        ChildFixture::LogCapture log;
        ChildFixture::Task task(LONG_RUNNING);
        task.kill(); // no child: nothing
        task.restart();
        QVERIFY(task.child_process());
        QTRY_COMPARE_WITH_TIMEOUT(task.launches, 1, WAIT_MS);
        // With no child to replace, restart() takes the start path alone and logs no kill.
        QCOMPARE(log.find(QStringLiteral("killing ")), -1);
        QVERIFY(log.find(QStringLiteral("starting ") + qrl_object_text(&task)) >= 0);
        QCOMPARE(m_app.manager.tasks(), QList<QRLTask *>{&task});
    }

    void restart_over_a_live_child_kills_it_first()
    {
        ChildFixture::LogCapture log;
        ChildFixture::Task task(LONG_RUNNING);
        task.start();
        QTRY_COMPARE_WITH_TIMEOUT(task.launches, 1, WAIT_MS);
        // Kept now because last_pid is overwritten when the second child launches.
        const qint64 first_pid = task.last_pid;

        task.restart();
        const QString name = qrl_object_text(&task);
        const int killing = log.find(QStringLiteral("killing ") + name);
        QVERIFY(killing >= 0);
        // The search begins at the kill message, since the first start() already logged a
        // "starting" line with the same name.
        QVERIFY(log.find(QStringLiteral("removing task: ") + name, killing) > killing);
        QVERIFY(log.find(QStringLiteral("starting ") + name, killing) > killing);
        QTRY_VERIFY_WITH_TIMEOUT(ChildFixture::process_gone(first_pid), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(task.launches, 2, WAIT_MS);
        QVERIFY(task.last_pid != first_pid);
        QVERIFY(task.statuses.isEmpty()); // the killed child was silenced
        QCOMPARE(m_app.manager.tasks(), QList<QRLTask *>{&task});
    }

    // The child printed and ended, and its events (launch, output, end) are all queued, when
    // the task kills it: none of them reaches the task.
    void output_queued_by_a_killed_child_is_not_logged()
    {
        ChildFixture::LogCapture log;
        ChildFixture::Task task({"out", "queued output"});
        task.start();
        // Waits for the process to end without running the event loop, so the launch is still
        // undelivered and the task is not yet registered when kill() comes.
        QVERIFY(ChildFixture::wait_finished_without_events(task.child_process()));
        task.kill();
        QVERIFY(log.find(QStringLiteral("killing ")) >= 0);
        QCOMPARE(task.child_process(), nullptr);
        // Gives the queued events their chance to arrive; without this the checks below would pass
        // even if kill() had not cut the child off.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();

        QCOMPARE(log.find(QStringLiteral("queued output")), -1);
        QCOMPARE(log.find(QStringLiteral("adding task: ")), -1);
        QCOMPARE(task.launches, 0);
        QVERIFY(task.statuses.isEmpty());
        QVERIFY(m_app.manager.tasks().isEmpty());
    }

    void destruction_kills_a_live_child()
    {
        ChildFixture::LogCapture log;
        // Held by pointer so that the test can destroy the task midway while the log capture lives
        // on. The child is told to ignore the terminate request, so its end shows that destruction
        // uses more force than stop().
        auto task = std::make_unique<ChildFixture::Task>(
            QStringList{"ignoreterm", "out", "ready", "sleep", "60000"});
        task->start();
        QTRY_COMPARE_WITH_TIMEOUT(task->launches, 1, WAIT_MS);
        // Copied out because the task no longer exists when the process is checked.
        const qint64 pid = task->last_pid;
        QCOMPARE(m_app.manager.tasks().size(), 1);

        task.reset();
        QVERIFY(m_app.manager.tasks().isEmpty());
        QVERIFY(log.find(QStringLiteral("killing ")) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(ChildFixture::process_gone(pid), WAIT_MS);
    }

    void a_child_that_cannot_start_ends_the_run()
    {
        ChildFixture::LogCapture log;
        // Replaces only the creation of the child, so the failed launch goes through the same
        // start() as the other runs.
        class MissingTask : public ChildFixture::Task
        {
        public:
            MissingTask() : ChildFixture::Task({}) {}

        protected:
            std::unique_ptr<QRLChildProcess> initialize_child_process() override
            {
                return std::make_unique<QRLChildProcess>(QStringLiteral("/nonexistent/quarlo"),
                                                         QStringList());
            }
        } task;
        task.start();
        // The failure arrives as a status like an ordinary end, but with no launch before it, so
        // the launch count stays 0.
        QTRY_COMPARE_WITH_TIMEOUT(task.statuses, QList<int>{QRLChildProcess::LAUNCH_FAILED_STATUS},
                                  WAIT_MS);
        QCOMPARE(task.launches, 0);
        QCOMPARE(task.child_process(), nullptr);
        QVERIFY(m_app.manager.tasks().isEmpty());
        QVERIFY(log.find(QStringLiteral("child process: cannot start /nonexistent/quarlo")) >= 0);
    }
};

QRL_TEST_MAIN(TestTask)
#include "tst_QRLTask.moc"
