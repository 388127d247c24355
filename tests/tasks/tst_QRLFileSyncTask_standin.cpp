// The file sync task's state machine driven by what unison says: output read by the task, and a
// stand-in unison that plays back recorded output (unison_standin.sh) and can be held to
// stand for a box that does not answer; a fraction of a second a case. What unison does to the
// files is tested with the real one in tst_QRLFileSyncTask.

#include "FileSyncFixture.h"
#include "QRLChildProcess.h"
#include "QRLError.h"
#include "QRLFileSyncTimer.h"
#include "QRLFileSyncWatcher.h"
#include "QRLNotificationService.h"
#include "QRLPreferences.h"
#include "QRLWakeMonitor.h"

#include <QDirIterator>
#include <QTemporaryDir>

using namespace FileSyncFixture;

namespace {

constexpr int STANDIN_WAIT_MS = 10000;

// Threads of the watcher and timer of this process still alive.
int sync_threads()
{
    int count = 0;
    QDirIterator tasks(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        const QByteArray name = read_file(tasks.next() + QStringLiteral("/comm")).trimmed();
        if (name == QRLFileSyncWatcher::THREAD_NAME || name == QRLFileSyncTimer::THREAD_NAME)
            ++count;
    }
    return count;
}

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
    QRLNotificationService m_notifications; // on a private bus of this test
    QTemporaryDir m_libexec;
    QString m_run_file;

    // What the stand-in prints and how it ends, from the next run on.
    void play(const QString &transcript, int status, double pause = 0)
    {
        QVERIFY(
            write_file(m_run_file,
                       QStringLiteral("%1 %2 %3").arg(transcript).arg(status).arg(pause).toUtf8()));
    }
    // From the next run on, a run goes on until release() (a box that does not answer).
    void hold() { QVERIFY(write_file(m_run_file + ".hold", {})); }
    void release() { QFile::remove(m_run_file + ".hold"); }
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
    static std::unique_ptr<QRLBox> make_box(const QString &name = QStringLiteral("web"))
    {
        return std::make_unique<QRLBox>(QJsonObject{
            {"id", 7}, {"name", name}, {"state", "running"}, {"host", "127.0.0.1"}, {"port", 1}});
    }
    // A box's sync switched on, its first run going on until release(); the runs it made.
    struct Held
    {
        std::unique_ptr<QRLBox> box = make_box();
        QRLFileSyncTask *task = task_of(box.get());
        Runs runs{task};
    };
    std::unique_ptr<Held> start_held(const QString &transcript, int status)
    {
        hold();
        play(transcript, status);
        auto held = std::make_unique<Held>();
        file_sync_of(held->box.get())->set_enabled(true);
        QRLFileSyncTask *task = held->task;
        if (!QTest::qWaitFor([task] { return task->child_process() != nullptr; }, STANDIN_WAIT_MS))
            held.reset();
        return held;
    }

    // What the desktop was told of a box (the cases that only read output notify too, and
    // their notifications may arrive after the case).
    QStringList bodies_of(const QString &box, bool on_screen = false) const
    {
        QStringList bodies;
        for (const QRLNotificationService::Notification &notification :
             on_screen ? m_notifications.on_screen() : m_notifications.notifications())
            if (notification.summary == box)
                bodies << notification.body;
        return bodies;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_notifications.start(), qPrintable(m_notifications.error()));
        m_app.notifications = std::make_unique<QRLNotifier>();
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
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, true);
    }
    void cleanupTestCase()
    {
        m_app.notifications.reset();
        qrl_install_app(nullptr);
    }
    void cleanup()
    {
        release();
        m_app.manager.kill_all();
        m_app.connection.set_connected(true);
        // Each case is a fresh app: what the notifier told before is news again.
        m_app.app_notifier = QRLAppNotifier();
        m_notifications.clear();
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

    // The error rule, read while syncing; the state line shows the message.
    void error_rule_data()
    {
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("ignore_archives_next");

        QTest::addRow("capital E") << "Looking for changes\nError: Something Failed\n"
                                   << "State: Error! Something Failed" << false;
        QTest::addRow("fatal, first of two")
            << "Fatal error: Lost connection with the server\nerror: second\n"
            << "State: Error! Lost connection with the server" << false;
        QTest::addRow("rest of the line only, its case kept")
            << "Error:   cannot write /home/U/Quarlo/Web/README.md  \nnext line"
            << "State: Error! Cannot write /home/U/Quarlo/Web/README.md" << false;
        QTest::addRow("archives not identical")
            << "Fatal error: Internal error: on-disk archives are not identical\n"
            << "State: Error! Internal error: on-disk archives are not identical" << true;
        QTest::addRow("inconsistent state") << "Fatal error: Warning: inconsistent state.\n"
                                            << "State: Error! Warning: inconsistent state." << true;
        QTest::addRow("no error") << "Reconciling changes\nerrors are counted later\n"
                                  << "State: Syncing" << false;
    }
    void error_rule()
    {
        QFETCH(QString, chunk);
        QFETCH(QString, description);
        QFETCH(bool, ignore_archives_next);

        QRLBox box(QJsonObject{{"id", 7}, {"name", "web"}, {"state", "stopped"}});
        QRLFileSyncTask *task = task_of(&box);
        QDir().mkpath(task->local_path()); // not a first run
        task->set_state(QRLFileSyncTask::State::Syncing);
        task->process_output(chunk);
        QCOMPARE(task->state_description(), description);

        // The next run ignores the archives after an archive error, the one after it not.
        for (bool expected : {ignore_archives_next, false}) {
            const std::unique_ptr<QRLChildProcess> child = task->initialize_child_process();
            QCOMPARE(child->arguments().contains("-ignorearchives"), expected);
            if (expected)
                QCOMPARE(child->arguments().last(), QStringLiteral("-ignorearchives"));
        }
        task->set_state(QRLFileSyncTask::State::Idle); // no retry
    }

    // Items unison gave up on ("Failed [path]: ...", its cause on the next line) are the run's
    // error, however the output is cut into chunks. (The state that shows it: the full-disk
    // test below.)
    void failed_items_rule_data()
    {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QString>("message"); // null: none
        QTest::addRow("one item, after progress text")
            << QStringList{" 26%  00:00 ETA\r 99%  00:00 ETA    Failed [big.bin]: Error in "
                           "readWriteBounded:\nNo space left on device\n",
                           "Synchronization incomplete at 01:05:06  (0 items transferred, 0 "
                           "skipped, 1 failed)\n  failed: big.bin\n"}
            << "Could not sync big.bin: No space left on device";
        QTest::addRow("two items, split mid-line")
            << QStringList{"Failed [a b.txt]: Error in copying locally:\nNo spa",
                           "ce left on device\nFailed [dir/c.txt]: Error in copying locally:\n",
                           "Permission denied\n"}
            << "Could not sync a b.txt: No space left on device (and 1 more)";
        QTest::addRow("no cause before the end") << QStringList{"Failed [x]: Error in renaming:"}
                                                 << "Could not sync x: Error in renaming";
        QTest::addRow("two failures in a row")
            << QStringList{"Failed [x]: Error in renaming:\nFailed [y]: Error in copying:\nGone\n"}
            << "Could not sync x: Error in renaming (and 1 more)";
        QTest::addRow("an error line first")
            << QStringList{"Fatal error: Lost connection with the server\n",
                           "Failed [x]: Error in copying:\nBroken pipe\n"}
            << "Lost connection with the server";
        // Skipped items are the run's error too, with the cause unison gives.
        QTest::addRow("the folder cannot be read")
            << QStringList{"         error            /  \nError in querying file information:\n"
                           "File name too long [lstat(/home/u/Quarlo/xxxx)]\nNo updates to "
                           "propagate\nSynchronization complete at 05:48:02  (0 items "
                           "transferred, 1 skipped, 0 failed)\n  skipped:  (Error in querying "
                           "file information:\n",
                           "File name too long [lstat(/home/u/Quarlo/xxxx)])\n"}
            << "Could not sync the box's folder: File name too long";
        QTest::addRow("skipped with its reason")
            << QStringList{"Synchronization complete at 05:48:02  (2 items transferred, 1 "
                           "skipped, 0 failed)\n  skipped: notes.txt (contents changed on both "
                           "sides)\n"}
            << "Could not sync notes.txt: contents changed on both sides";
        QTest::addRow("only counted")
            << QStringList{"Synchronization complete at 05:48:02  (2 items transferred, 3 "
                           "skipped, 0 failed)\n"}
            << "Could not sync 3 items";
        // Written to while it was copied: tried again without an error.
        QTest::addRow("modified during the run")
            << QStringList{"Failed [notes.txt]: The source file /home/u/Quarlo/web/notes.txt\n"
                           "has been modified during synchronization.  Transfer aborted.\n",
                           "Synchronization incomplete at 05:48:02  (0 items transferred, 0 "
                           "skipped, 1 failed)\n  failed: notes.txt\n"}
            << QString();
        QTest::addRow("modified during the run, and a real failure")
            << QStringList{"Failed [notes.txt]: The source file /home/u/Quarlo/web/notes.txt\n"
                           "has been modified during synchronization.  Transfer aborted.\n"
                           "Failed [big.bin]: Error in copying locally:\nNo space left on "
                           "device\n"}
            << "Could not sync big.bin: No space left on device";
        QTest::addRow("nothing failed")
            << QStringList{"Synchronization complete at 22:23:42  (1 item transferred, 0 "
                           "skipped, 0 failed)\n"}
            << QString();
    }
    void failed_items_rule()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QString, message);
        QRLBox box(QJsonObject{{"id", 7}, {"name", "web"}, {"state", "stopped"}});
        QRLFileSyncTask *task = task_of(&box);
        task->set_state(QRLFileSyncTask::State::Syncing);
        for (const QString &chunk : std::as_const(chunks))
            task->process_output(chunk);
        task->child_process_did_terminate(2);
        QCOMPARE(task->last_error_message(), message.isNull() ? QVariant() : QVariant(message));
        task->set_state(QRLFileSyncTask::State::Idle); // no retry
    }

    // Whoever is woken by the error sees it with its message, never "State: Error! " alone.
    void an_error_comes_with_its_message()
    {
        QRLBox box(QJsonObject{{"id", 7}, {"name", "web"}, {"state", "stopped"}});
        QRLFileSyncTask *task = task_of(&box);
        task->set_state(QRLFileSyncTask::State::Syncing);
        QStringList seen;
        const auto record = [&] { seen << task->state_description(); };
        connect(task, &QRLFileSyncTask::state_changed, this, record);
        connect(task, &QRLFileSyncTask::last_error_message_changed, this, record);
        task->process_output(QStringLiteral("Fatal error: Lost connection with the server\n"));
        QVERIFY(!seen.isEmpty());
        for (const QString &line : std::as_const(seen))
            QCOMPARE(line, QStringLiteral("State: Error! Lost connection with the server"));
        task->disconnect(this);
        task->set_state(QRLFileSyncTask::State::Idle); // no retry
    }

    void output_outside_a_run_is_only_logged_data()
    {
        QTest::addColumn<QRLFileSyncTask::State>("state");
        QTest::addRow("monitoring") << QRLFileSyncTask::State::Monitoring;
        QTest::addRow("error") << QRLFileSyncTask::State::Error;
        QTest::addRow("idle") << QRLFileSyncTask::State::Idle;
    }
    void output_outside_a_run_is_only_logged()
    {
        QFETCH(QRLFileSyncTask::State, state);
        QRLBox box(QJsonObject{{"id", 7}, {"name", "web"}, {"state", "stopped"}});
        QRLFileSyncTask *task = task_of(&box);
        task->set_state(state);
        task->set_last_error_message(QStringLiteral("Before"));
        task->process_output("Fatal error: on-disk archives are not identical\n");
        QCOMPARE(task->state(), state);
        QCOMPARE(task->last_error_message(), QVariant(QStringLiteral("Before")));
        QDir().mkpath(task->local_path());
        QVERIFY(!task->initialize_child_process()->arguments().contains("-ignorearchives"));
    }

    void completion_rule_data()
    {
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<qint64>("items"); // -1: no summary
        QTest::addColumn<QString>("text");
        QTest::addRow("one item")
            << "Synchronization complete at 22:23:42  (1 item transferred, 0 skipped, 0 failed)"
            << qint64(1) << "Sync Complete: 1 item transferred.";
        QTest::addRow("thousands")
            << "Saving synchronizer state\nSynchronization complete at 09:00:01  (1,234 items "
               "transferred, 2 skipped, 0 failed)\n"
            << qint64(1234) << "Sync Complete: 1234 items transferred.";
        QTest::addRow("nothing to do")
            << "Nothing to do: replicas have not changed since last sync." << qint64(-1) << "";
        QTest::addRow("summary split off")
            << "Synchronization complete at 09:00:01  (12" << qint64(-1) << "";
    }
    void completion_rule()
    {
        QFETCH(QString, chunk);
        QFETCH(qint64, items);
        QFETCH(QString, text);
        const std::optional<qint64> found = QRLFileSyncReport::transferred_items(chunk);
        QCOMPARE(found.value_or(-1), items);
        if (found)
            QCOMPARE(QRLAppNotifier::message_for(
                         {QRLUserEvent::Kind::SyncCompleted, QString(), QString(), *found})
                         ->text,
                     text);
    }

    void state_descriptions_data()
    {
        QTest::addColumn<QRLFileSyncTask::State>("state");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QVariant>("message");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("name"); // as quarloctl prints it
        QTest::addColumn<QString>("line"); // the box menu's line
        QTest::addRow("idle, enabled")
            << QRLFileSyncTask::State::Idle << true << QVariant() << "State: Not Monitoring"
            << "state-gray"
            << "idle"
            << "Paused: the box is not running";
        QTest::addRow("idle, disabled")
            << QRLFileSyncTask::State::Idle << false << QVariant() << "State: Disabled"
            << "state-gray"
            << "idle"
            << "";
        QTest::addRow("monitoring")
            << QRLFileSyncTask::State::Monitoring << true << QVariant() << "State: Monitoring"
            << "state-green"
            << "monitoring"
            << "Watching · not synced yet";
        QTest::addRow("syncing") << QRLFileSyncTask::State::Syncing << true << QVariant()
                                 << "State: Syncing"
                                 << "state-yellow"
                                 << "syncing"
                                 << "Syncing…";
        QTest::addRow("error") << QRLFileSyncTask::State::Error << true << QVariant("Boom")
                               << "State: Error! Boom"
                               << "state-red"
                               << "error"
                               << "Sync failed: Boom";
        QTest::addRow("error, no message")
            << QRLFileSyncTask::State::Error << true << QVariant() << "State: Error! "
            << "state-red"
            << "error"
            << "Sync failed: ";
    }
    void state_descriptions()
    {
        QFETCH(QRLFileSyncTask::State, state);
        QFETCH(bool, enabled);
        QFETCH(QVariant, message);
        QFETCH(QString, description);
        QFETCH(QString, image);
        QFETCH(QString, name);
        QFETCH(QString, line);
        QCOMPARE(QRLFileSyncTask::state_name(state), name);

        m_app.connection.set_connected(false, false); // the switch below starts nothing
        QRLBox box(QJsonObject{{"id", 7}, {"name", "web"}, {"state", "stopped"}});
        QRLFileSyncTask *task = task_of(&box);
        QStringList seen;
        QRLObserver observer;
        observer.observe(task, "state_description", [&](const QVariant &value, const QRLChange &) {
            seen << value.toString();
        });
        file_sync_of(&box)->set_enabled(enabled);
        task->set_last_error_message(message);
        task->set_state(state);
        QCOMPARE(task->state_description(), description);
        QCOMPARE(task->state_image(), image);
        QVERIFY(seen.isEmpty() || seen.last() == description);
        QCOMPARE(task->status_line(), line);
    }

    void synced_ago_data()
    {
        QTest::addColumn<int>("seconds"); // -1: never
        QTest::addColumn<QString>("text");
        QTest::addRow("never") << -1 << "Not synced yet";
        QTest::addRow("seconds") << 59 << "Synced just now";
        QTest::addRow("one minute") << 60 << "Synced 1 minute ago";
        QTest::addRow("minutes") << 150 << "Synced 2 minutes ago";
        QTest::addRow("hours") << 3 * 3600 + 5 << "Synced 3 hours ago";
        QTest::addRow("days") << 2 * 86400 << "Synced 2 days ago";
    }
    void synced_ago()
    {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        const QDateTime now = QDateTime::currentDateTime();
        QCOMPARE(QRLFileSyncTask::synced_ago_text(seconds < 0 ? QDateTime() : now.addSecs(-seconds),
                                                  now),
                 text);
    }

    void restart_is_not_supported()
    {
        QRLBox box(QJsonObject{{"id", 7}, {"name", "web"}, {"state", "stopped"}});
        try {
            task_of(&box)->restart();
            QFAIL("no error");
        } catch (const QRLError &error) {
            QCOMPARE(error.domain, QRLFileSyncTask::NOT_SUPPORTED_ERROR_DOMAIN);
        }
    }

    // What the desktop shows of a box that cannot be reached for a while: its error once, not
    // at every retry, then the run that gets through, with the error taken off the screen.
    void an_error_is_told_once_until_a_run_succeeds()
    {
        const std::unique_ptr<QRLBox> box = make_box("unreachable");
        QRLFileSyncTask *task = task_of(box.get());
        Runs runs(task);
        play("lost-connection", 3);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(runs.arguments.size() >= 4, STANDIN_WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(task->state_description(),
                                  "State: Error! Lost connection with the server", STANDIN_WAIT_MS);
        const QString error = "File Sync Error: Lost connection with the server";
        QCOMPARE(bodies_of("unreachable").count(error), 1);
        QVERIFY(bodies_of("unreachable", true).contains(error));
        QVERIFY(!task->last_synced_at().isValid());

        // Switched off meanwhile: a retry still due finds the task idle and starts nothing.
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
        const qsizetype runs_after_stop = runs.arguments.size();
        task->start();
        QTest::qWait(2 * m_app.timing.retry_delay.count());
        QCOMPARE(task->child_process(), nullptr);
        QCOMPARE(runs.arguments.size(), runs_after_stop);

        play("conflict", 0);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(!bodies_of("unreachable", true).contains(error), STANDIN_WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(bodies_of("unreachable"),
                 (QStringList{error, "Sync Complete: 1 item transferred."}));
        file_sync_of(box.get())->set_enabled(false);
    }

    // A host that would reach unison's ssh as an option is refused before anything runs.
    void a_host_that_looks_like_an_option_is_refused()
    {
        QRLBox box(QJsonObject{{"id", 9},
                               {"name", "odd"},
                               {"state", "running"},
                               {"host", "-oProxyCommand=touch x"},
                               {"port", 22}});
        QRLFileSyncTask *task = task_of(&box);
        Runs runs(task);
        file_sync_of(&box)->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Error, STANDIN_WAIT_MS);
        QVERIFY2(task->last_error_message().toString().contains("not a host name"),
                 qPrintable(task->last_error_message().toString()));
        QVERIFY(runs.arguments.isEmpty());
        file_sync_of(&box)->set_enabled(false);
    }

    // Switched off during a run: the run ends by itself (its error only logged), and neither
    // the run asked for meanwhile nor a new one starts; the watcher's and timer's threads go at
    // once. The box stopping stops monitoring the same way.
    void stopping_during_a_run_lets_it_end_and_starts_nothing()
    {
        // The tasks of earlier cases are gone, and so are their threads.
        QTRY_COMPARE_WITH_TIMEOUT(sync_threads(), 0, STANDIN_WAIT_MS);
        const std::unique_ptr<Held> held = start_held("lost-connection", 3);
        QVERIFY(held);
        QRLFileSyncTask *task = held->task;
        QRLBox *box = held->box.get();
        Runs &runs = held->runs;
        QTRY_VERIFY_WITH_TIMEOUT(sync_threads() > 0, STANDIN_WAIT_MS);
        task->start(); // one more run asked for, then dropped by the stop
        QCOMPARE(task->state(), QRLFileSyncTask::State::Syncing);

        file_sync_of(box)->set_enabled(false);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Idle);
        QVERIFY(task->child_process()); // the run goes on
        QTRY_COMPARE_WITH_TIMEOUT(sync_threads(), 0, STANDIN_WAIT_MS);
        release();
        QTRY_COMPARE_WITH_TIMEOUT(task->child_process(), nullptr, STANDIN_WAIT_MS);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Idle);
        QTest::qWait(2 * m_app.timing.retry_delay.count());
        QCOMPARE(runs.arguments.size(), 1);

        hold();
        file_sync_of(box)->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(runs.arguments.size(), 2, STANDIN_WAIT_MS);
        box->set_state(QRLBox::STATE_STOPPED);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Idle);
        release();
        QTRY_COMPARE_WITH_TIMEOUT(task->child_process(), nullptr, STANDIN_WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(sync_threads(), 0, STANDIN_WAIT_MS);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Idle);
        QCOMPARE(runs.arguments.size(), 2);
    }

    // Switched off and on while a run hangs: no second unison starts on the folder while the
    // first lives, and the run asked for by switching on is not lost when the first ends.
    void switching_off_and_on_during_a_run_waits_and_runs_once_more()
    {
        const std::unique_ptr<Held> held = start_held("nothing-to-do", 0);
        QVERIFY(held);
        QRLFileSyncTask *task = held->task;
        QRLBox *box = held->box.get();
        Runs &runs = held->runs;
        file_sync_of(box)->set_enabled(false);
        file_sync_of(box)->set_enabled(true);
        task->do_sync();
        QTest::qWait(300); // what they post has run
        QCOMPARE(runs.arguments.size(), 1);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Syncing);

        release(); // the first run ends
        QTRY_COMPARE_WITH_TIMEOUT(runs.arguments.size(), 2, STANDIN_WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(runs.arguments.size(), 2);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        file_sync_of(box)->set_enabled(false);
    }

    // Waking from sleep or getting the network back: a run that hangs on the old connection is
    // replaced at once by a new one.
    void a_run_is_started_afresh_on_wake()
    {
        const std::unique_ptr<Held> held = start_held("nothing-to-do", 0);
        QVERIFY(held);
        QRLFileSyncTask *task = held->task;
        QRLBox *box = held->box.get();
        Runs &runs = held->runs;
        const qint64 hanging = task->child_process()->pid();
        Q_EMIT QRLWakeMonitor::instance()->resumed();
        QCOMPARE(runs.arguments.size(), 2);
        QVERIFY(task->child_process());
        QVERIFY(task->child_process()->pid() != hanging);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Syncing);
        file_sync_of(box)->set_enabled(false);
        release();
        QVERIFY(settled(task));
        QCOMPARE(runs.arguments.size(), 2);
    }

    // The box's sync made again (sync switched off with its box gone, the app started again)
    // while its error is on the screen: the next run that syncs takes the error off, though it
    // had nothing to move.
    void an_error_goes_with_a_run_of_a_new_task()
    {
        std::unique_ptr<QRLBox> box = make_box("again");
        play("lost-connection", 3);
        file_sync_of(box.get())->set_enabled(true);
        const QString error = "File Sync Error: Lost connection with the server";
        QTRY_VERIFY_WITH_TIMEOUT(bodies_of("again", true).contains(error), STANDIN_WAIT_MS);
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task_of(box.get())));
        box.reset();

        box = make_box("again");
        play("nothing-to-do", 0);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task_of(box.get())->last_synced_at().isValid(), STANDIN_WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!bodies_of("again", true).contains(error), STANDIN_WAIT_MS);
        file_sync_of(box.get())->set_enabled(false);
    }

    // The box's first completed run is news, though the run before it had nothing to do; the
    // routine runs after it are not.
    void the_first_completed_run_is_told()
    {
        const std::unique_ptr<QRLBox> box = make_box("fresh");
        QRLFileSyncTask *task = task_of(box.get());
        Runs runs(task);
        play("nothing-to-do", 0);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), STANDIN_WAIT_MS);
        QVERIFY(settled(task));
        play("conflict", 0);
        for (int run = 2; run <= 3; ++run) {
            task->do_sync();
            QTRY_COMPARE_WITH_TIMEOUT(runs.arguments.size(), run, STANDIN_WAIT_MS);
            QVERIFY(settled(task));
        }
        QCOMPARE(bodies_of("fresh"), QStringList{"Sync Complete: 1 item transferred."});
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
        const std::unique_ptr<Held> held = start_held("nothing-to-do", 0);
        QVERIFY(held);
        QRLFileSyncTask *task = held->task;
        QRLBox *box = held->box.get();
        Runs &runs = held->runs;
        for (int i = 0; i < 5; ++i)
            task->do_sync();
        QTest::qWait(100); // what they post has run
        QCOMPARE(task->state(), QRLFileSyncTask::State::Syncing);
        release();
        QTRY_COMPARE_WITH_TIMEOUT(runs.arguments.size(), 2, STANDIN_WAIT_MS);
        QVERIFY(settled(task));
        QTest::qWait(100);
        QCOMPARE(runs.arguments.size(), 2); // the end of the second run started nothing
        file_sync_of(box)->set_enabled(false);
    }
};

QRL_TEST_MAIN(TestFileSyncTaskStandIn)
#include "tst_QRLFileSyncTask_standin.moc"
