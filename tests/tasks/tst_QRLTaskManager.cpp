/*
 * Checks how a QRLTaskManager keeps its list: tasks are added and removed, a destroyed task drops
 * out, and killing goes through the list in order. The kill test uses the manager of the installed
 * app with real child processes; the other two build a manager of their own around tasks that are
 * never started. Captured log lines show the order of the kills and the calls that leave the list
 * as it was.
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

} // namespace

class TestTaskManager : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    TestApp m_app;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(ChildFixture::path()), "QUARLO_CHILD_FIXTURE not built");
        ChildFixture::enable_debug_log(m_dir.path());
        qrl_install_app(&m_app);
    }
    void cleanupTestCase() { qrl_install_app(nullptr); }

    void kill_all_kills_every_live_task_in_order()
    {
        ChildFixture::LogCapture log;
        // The children ignore SIGTERM: only SIGKILL ends them.
        const QStringList actions{"ignoreterm", "out", "ready", "sleep", "60000"};
        ChildFixture::Task first(actions), second(actions), third(actions);
        QList<ChildFixture::Task *> tasks{&first, &second, &third};
        for (ChildFixture::Task *task : tasks) {
            task->start();
            QTRY_COMPARE_WITH_TIMEOUT(task->launches, 1, WAIT_MS);
        }
        // The test adds nothing itself: starting a task puts it in the installed app's list. Each
        // launch is awaited before the next start, so the list has launch order.
        QCOMPARE(m_app.manager.tasks(), (QList<QRLTask *>{&first, &second, &third}));

        m_app.manager.kill_all();
        QVERIFY(m_app.manager.tasks().isEmpty());
        // Starting from -1 lets the first line sit at index 0; each later one must lie strictly
        // further on.
        int previous = -1;
        for (ChildFixture::Task *task : tasks) {
            const int killing = log.find(QStringLiteral("killing ") + qrl_object_text(task));
            QVERIFY2(killing > previous, "killed out of list order");
            previous = killing;
            QCOMPARE(task->child_process(), nullptr);
        }
        for (ChildFixture::Task *task : tasks) {
            // child_process() is already null here, so the process is followed by the pid the task
            // noted.
            QTRY_VERIFY_WITH_TIMEOUT(ChildFixture::process_gone(task->last_pid), WAIT_MS);
            QVERIFY(task->statuses.isEmpty()); // silenced: no end reaches the task
        }
    }

    void add_and_remove()
    {
        ChildFixture::LogCapture log;
        QRLTaskManager manager;
        QSignalSpy changes(&manager, &QRLTaskManager::tasks_changed);
        QObject not_a_task;
        ChildFixture::Task task({});

        manager.add(&not_a_task);
        QVERIFY(log.find(QStringLiteral("adding task: QObject QObject(0x")) >= 0);
        QVERIFY(manager.tasks().isEmpty());

        manager.add(&task);
        manager.add(&task);
        QCOMPARE(manager.tasks(), (QList<QRLTask *>{&task, &task}));

        // One call drops both entries of the task added twice.
        manager.remove(&task);
        QCOMPARE(log.lines().last(), QStringLiteral("removing task: ") + qrl_object_text(&task));
        QVERIFY(manager.tasks().isEmpty());

        const int lines = log.lines().size();
        manager.remove(&task); // absent: logged, nothing else
        QCOMPARE(log.lines().size(), lines + 1);
        QVERIFY(manager.tasks().isEmpty());
        // The spy was connected before the first add, so the total covers the whole sequence.
        QCOMPARE(changes.size(), 4);
    }

    void destroyed_task_leaves_the_list()
    {
        QRLTaskManager manager;
        auto task = std::make_unique<ChildFixture::Task>(QStringList{});
        manager.add(task.get());
        QSignalSpy changes(&manager, &QRLTaskManager::tasks_changed);
        // The manager outlives the task here. Were the entry kept, kill_all() below would follow a
        // dangling pointer.
        task.reset();
        QVERIFY(manager.tasks().isEmpty());
        QCOMPARE(changes.size(), 1);
        manager.kill_all(); // nothing left to kill
    }
};

QRL_TEST_MAIN(TestTaskManager)
#include "tst_QRLTaskManager.moc"
