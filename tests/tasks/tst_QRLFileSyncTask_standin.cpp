// The file sync task's state machine driven by a stand-in unison that plays back recorded
// output (unison_standin.sh): what the task decides from what unison says, in a fraction of a
// second a case. What unison does to the files is tested with the real one in
// tst_QRLFileSyncTask.

#include "FileSyncFixture.h"
#include "QRLChildProcess.h"
#include "QRLPreferences.h"

#include <QTemporaryDir>

using namespace FileSyncFixture;

namespace {

constexpr int STANDIN_WAIT_MS = 10000;

// The arguments of every run of a task, in order.
struct Runs
{
    explicit Runs(QRLFileSyncTask *task)
    {
        QObject::connect(task, &QRLTask::child_process_changed, task, [this, task] {
            if (task->child_process())
                arguments << task->child_process()->arguments();
        });
    }
    QList<QStringList> arguments;
};

bool is_probe(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("-nocreation"));
}

// The paths of the runs from `from` on that delete (runs without -nodeletion).
QStringList deleted_paths(const QList<QStringList> &runs, qsizetype from)
{
    QStringList paths;
    for (qsizetype i = from; i < runs.size(); ++i) {
        if (runs[i].contains(QStringLiteral("-nodeletion")))
            continue;
        for (qsizetype at = runs[i].indexOf(QStringLiteral("-path")); at >= 0;
             at = runs[i].indexOf(QStringLiteral("-path"), at + 1))
            paths << runs[i].value(at + 1);
    }
    return paths;
}

} // namespace

class TestFileSyncTaskStandIn : public QObject
{
    Q_OBJECT

    App m_app;
    QTemporaryDir m_libexec;
    QString m_run_file;

    // What the stand-in prints and how it ends, from the next run on.
    void play(const QString &transcript, int status, double pause = 0)
    {
        QVERIFY(
            write_file(m_run_file,
                       QStringLiteral("%1 %2 %3").arg(transcript).arg(status).arg(pause).toUtf8()));
    }
    // The box's task, made now if sync was not switched on yet (the cases follow it from
    // before).
    static QRLFileSyncTask *task_of(QRLBox *box) { return file_sync_of(box)->make_task(); }
    static bool settled(QRLFileSyncTask *task)
    {
        return QTest::qWaitFor(
            [task] {
                return !task->child_process() && task->state() != QRLFileSyncTask::State::Syncing;
            },
            STANDIN_WAIT_MS);
    }
    static std::unique_ptr<QRLBox> make_box()
    {
        return std::make_unique<QRLBox>(QJsonObject{
            {"id", 7}, {"name", "web"}, {"state", "running"}, {"host", "127.0.0.1"}, {"port", 1}});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(QFile::copy(qEnvironmentVariable("QUARLO_STANDIN"),
                            m_libexec.path() + "/" + QRLFileSyncTask::EXECUTABLE_NAME));
        qputenv("QUARLO_LIBEXEC_DIR", m_libexec.path().toUtf8());
        m_run_file = m_libexec.path() + "/run";
        qputenv("QUARLO_STANDIN_RUN", m_run_file.toUtf8());
        m_app.timing.retry_delay = std::chrono::milliseconds(300);
        m_app.timing.sync_interval = std::chrono::hours(1);
        m_app.timing.share_connection = false; // no box to connect to
        m_app.timing.deletion_threshold = 3;
        m_app.timing.watch_latency = std::chrono::milliseconds(50);
        m_app.timing.watch_settle = std::chrono::milliseconds(20);
        qrl_install_app(&m_app);
        install_settings_and_store();
    }
    void cleanupTestCase() { qrl_install_app(nullptr); }
    void cleanup()
    {
        m_app.manager.kill_all();
        QDir(QRLTest::home() + QStringLiteral("/Quarlo")).removeRecursively();
        QRLPreferences::set_value(QRLPreferences::FileSyncFolders, QVariant());
    }

    // A probe that failed is made again by the retry: the sync never goes on without it.
    void a_failed_probe_is_made_again()
    {
        const std::unique_ptr<QRLBox> box = make_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(write_file(task->local_path() + "/mine.txt", "here\n"));
        Runs runs(task);
        play("nothing-to-do", 3);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Error, STANDIN_WAIT_MS);
        QCOMPARE(task->last_error_message().toString(),
                 "Could not compare this computer's folder with the box's (unison ended with 3)");
        QVERIFY(is_probe(runs.arguments.value(0)));
        play("probe", 1);
        QTRY_VERIFY_WITH_TIMEOUT(task->first_sync_pending(), STANDIN_WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(runs.arguments.size(), 2);
        QVERIFY(is_probe(runs.arguments.value(1)));
        QVERIFY2(task->waiting_reason().contains("2 here only, 1 in the box only, 1 different"),
                 qPrintable(task->waiting_reason()));
        file_sync_of(box.get())->set_enabled(false);
    }

    // While the first sync's question is open, nothing but its answer starts a run: not the
    // deletion choices, not a request.
    void the_first_sync_question_comes_first()
    {
        const std::unique_ptr<QRLBox> box = make_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(write_file(task->local_path() + "/mine.txt", "here\n"));
        Runs runs(task);
        play("probe", 1);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task->first_sync_pending(), STANDIN_WAIT_MS);
        QVERIFY(settled(task));
        const QString reason = task->waiting_reason();
        task->go_ahead();
        task->restore();
        task->do_sync();
        QTest::qWait(300); // what they post has run
        QCOMPARE(runs.arguments.size(), 1);
        QVERIFY(task->first_sync_pending());
        QCOMPARE(task->state(), QRLFileSyncTask::State::Waiting);
        QCOMPARE(task->waiting_reason(), reason);

        play("nothing-to-do", 0);
        task->choose_first_sync(QRLFileSyncTask::FirstSyncChoice::UseLocal);
        QTRY_COMPARE_WITH_TIMEOUT(runs.arguments.size(), 2, STANDIN_WAIT_MS);
        const QStringList first = runs.arguments[1];
        QCOMPARE(first.value(first.indexOf("-prefer") + 1), task->local_path());
        QVERIFY(!first.contains("-copyonconflict"));
        QVERIFY(settled(task));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        QVERIFY(task->last_synced_at().isValid());
        file_sync_of(box.get())->set_enabled(false);
    }

    // A deleted folder counts as its files on the side that still has them (3 at most go
    // through here): what is still here, or what was here when the last run synced.
    void a_deleted_folder_counts_its_files_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("synced_first"); // a run synced the folder before its deletion
        QTest::addColumn<QString>("reason");    // empty: deleted without asking
        QTest::addRow("deleted on the box, 5 files here")
            << "folder-deleted-on-box" << 5 << false
            << "The sync would delete 5 files on this computer; nothing was deleted yet.";
        QTest::addRow("deleted on the box, 2 files here")
            << "folder-deleted-on-box" << 2 << false << QString();
        QTest::addRow("deleted here, 5 files when last synced")
            << "folder-deleted-here" << 5 << true
            << "The sync would delete 5 files on the box; nothing was deleted yet.";
        QTest::addRow("deleted here, 2 files when last synced")
            << "folder-deleted-here" << 2 << true << QString();
        QTest::addRow("deleted here, never counted")
            << "folder-deleted-here" << 2 << false
            << "The sync would delete 1 folder on the box; nothing was deleted yet.";
    }
    void a_deleted_folder_counts_its_files()
    {
        QFETCH(QString, transcript);
        QFETCH(int, files);
        QFETCH(bool, synced_first);
        QFETCH(QString, reason);
        const std::unique_ptr<QRLBox> box = make_box();
        QRLFileSyncTask *task = task_of(box.get());
        const QString folder = transcript == "folder-deleted-here" ? "big" : "docs";
        Runs runs(task);
        // A first run of a folder that did not exist: no probe.
        play("nothing-to-do", 0);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), STANDIN_WAIT_MS);
        QVERIFY(settled(task));
        for (int i = 0; i < files; ++i)
            QVERIFY(write_file(
                task->local_path() + QStringLiteral("/%1/sub/f%2").arg(folder).arg(i), "x\n"));
        if (synced_first) {
            const qsizetype before = runs.arguments.size();
            task->do_sync();
            QTRY_VERIFY_WITH_TIMEOUT(runs.arguments.size() > before, STANDIN_WAIT_MS);
            QVERIFY(settled(task));
        }
        if (folder == "big")
            QVERIFY(QDir(task->local_path() + "/big").removeRecursively());

        play(transcript, 1);
        const qsizetype before = runs.arguments.size();
        task->do_sync();
        QTRY_VERIFY_WITH_TIMEOUT(runs.arguments.size() > before, STANDIN_WAIT_MS);
        QVERIFY(settled(task));
        if (reason.isEmpty()) {
            // A run right after it deletes that folder alone (the stand-in deletes nothing: the
            // next plain run lists it again).
            QTRY_VERIFY_WITH_TIMEOUT(!deleted_paths(runs.arguments, before).isEmpty(),
                                     STANDIN_WAIT_MS);
            QStringList paths = deleted_paths(runs.arguments, before);
            paths.removeDuplicates();
            QCOMPARE(paths, QStringList{folder});
        } else {
            QCOMPARE(task->state(), QRLFileSyncTask::State::Waiting);
            QCOMPARE(task->waiting_reason(), reason);
            QCOMPARE(task->deletions_to_box() + task->deletions_to_local(), QStringList{folder});
            QTest::qWait(100);
            QCOMPARE(deleted_paths(runs.arguments, before), QStringList());
        }
        file_sync_of(box.get())->set_enabled(false);
    }

    // Every run's end is told, with what it came to.
    void every_run_tells_its_result()
    {
        const std::unique_ptr<QRLBox> box = make_box();
        QRLFileSyncTask *task = task_of(box.get());
        QList<QRLFileSyncRunResult> results;
        connect(task, &QRLFileSyncTask::run_finished, this,
                [&](const QRLFileSyncRunResult &result) { results << result; });
        play("conflict", 0);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, STANDIN_WAIT_MS);
        QCOMPARE(results[0].outcome.kind, QRLFileSyncOutcome::Kind::Completed);
        QCOMPARE(results[0].items_transferred, 1);
        QCOMPARE(results[0].conflicts, QStringList{"one.txt"});
        QVERIFY(settled(task));
        play("nothing-to-do", 1);
        task->do_sync();
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, STANDIN_WAIT_MS);
        QCOMPARE(results[1].outcome.kind, QRLFileSyncOutcome::Kind::Ended);
        play("nothing-to-do", QRLChildProcess::LAUNCH_FAILED_STATUS);
        task->do_sync();
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 3, STANDIN_WAIT_MS);
        QCOMPARE(results[2].outcome.kind, QRLFileSyncOutcome::Kind::Failed);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Error);
        task->disconnect(this);
        file_sync_of(box.get())->set_enabled(false);
    }

    // A request made during a run is answered by the run after it, which says so.
    void a_request_is_answered_by_the_run_after_it()
    {
        const std::unique_ptr<QRLBox> box = make_box();
        QRLFileSyncTask *task = task_of(box.get());
        QList<quint64> covered;
        connect(task, &QRLFileSyncTask::run_finished, this,
                [&](const QRLFileSyncRunResult &result) { covered << result.covers_requests; });
        play("nothing-to-do", 0, 0.5);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task->child_process(), STANDIN_WAIT_MS);
        const quint64 ticket = task->request_sync();
        QTRY_COMPARE_WITH_TIMEOUT(covered.size(), 2, STANDIN_WAIT_MS);
        QVERIFY(covered[0] < ticket);
        QVERIFY(covered[1] >= ticket);
        task->disconnect(this);
        QVERIFY(settled(task));
        file_sync_of(box.get())->set_enabled(false);
    }

    // Requests during a run fold into one more run.
    void requests_during_a_run_fold_into_one()
    {
        const std::unique_ptr<QRLBox> box = make_box();
        QRLFileSyncTask *task = task_of(box.get());
        Runs runs(task);
        play("nothing-to-do", 0, 0.5);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(runs.arguments.size(), 1, STANDIN_WAIT_MS);
        for (int i = 0; i < 5; ++i)
            task->do_sync();
        QTRY_COMPARE_WITH_TIMEOUT(runs.arguments.size(), 2, STANDIN_WAIT_MS);
        QVERIFY(settled(task));
        QTest::qWait(100);
        QCOMPARE(runs.arguments.size(), 2);
        file_sync_of(box.get())->set_enabled(false);
    }
};

QRL_TEST_MAIN(TestFileSyncTaskStandIn)
#include "tst_QRLFileSyncTask_standin.moc"
