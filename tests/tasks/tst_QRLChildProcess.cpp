/*
 * Runs a separate fixture program through QRLChildProcess and checks what its delegate is told. A
 * list of actions makes the fixture write, close streams, wait for input or exit. Recorder stores
 * the delegate calls as they come, while the tests poll with QTRY macros, which run the event loop
 * that delivers them. Tests that need a fixed point in time let the fixture stop at "wait" and
 * release it with input(). Around the test functions, init() and cleanup() compare descriptor and
 * thread counts, so a run that leaves something behind fails even if its events were right.
 */
#include "ChildFixture.h"
#include "QRLChildProcess.h"
#include "QRLProcessTable.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <fcntl.h>

namespace {

using ChildFixture::WAIT_MS;

// Records every event with the thread it ran on.
class Recorder : public QRLChildProcessDelegate
{
public:
    // One delegate call. number carries the pid for "launch" and the status for "terminate", and
    // stays 0 for the two output kinds.
    struct Event
    {
        QString kind;
        QString text;
        qint64 number = 0;
        bool on_main_thread = false;
    };
    // Kept in order of arrival; the order checks rest on first() and last().
    QList<Event> events;

    void child_process_did_launch(qint64 pid) override
    {
        record(QStringLiteral("launch"), {}, pid);
    }
    void child_process_did_write_to_stdout(const QString &text) override
    {
        record(QStringLiteral("stdout"), text);
    }
    void child_process_did_write_to_stderr(const QString &text) override
    {
        record(QStringLiteral("stderr"), text);
    }
    void child_process_did_terminate(int status) override
    {
        record(QStringLiteral("terminate"), {}, status);
    }

    int count(const QString &kind) const
    {
        return int(std::count_if(events.begin(), events.end(),
                                 [&](const Event &e) { return e.kind == kind; }));
    }
    bool terminated() const { return count(QStringLiteral("terminate")) > 0; }
    // Keeps the deliveries apart, so a test can see where the output was split between reads.
    // text() joins them for tests where the split is left to chance.
    QStringList chunks(const QString &kind) const
    {
        QStringList result;
        for (const Event &e : events)
            if (e.kind == kind)
                result << e.text;
        return result;
    }
    QString text(const QString &kind) const { return chunks(kind).join(QString()); }
    // Reads the last event whatever its kind, so it is the exit status only once "terminate" has
    // come last; after a lone "launch" it would be the pid. -1 means nothing was recorded.
    qint64 status() const { return events.isEmpty() ? -1 : events.last().number; }

private:
    void record(const QString &kind, const QString &text, qint64 number = 0)
    {
        // The thread is compared here, inside the delegate call, because later it could no longer
        // be told which thread made it.
        events.append({kind, text, number, QThread::currentThread() == qApp->thread()});
    }
};

// Only the end matters to this delegate.
class EndOnly : public QRLChildProcessDelegate
{
public:
    // A list rather than one value, so that an end reported twice shows up as two entries.
    QList<int> statuses;
    void child_process_did_terminate(int status) override { statuses << status; }
};

// Gives the one-letter process state, such as "Z" for a zombie, or "gone" when the process table
// has no entry for the pid.
QString proc_state(qint64 pid)
{
    const std::optional<QRLProcessTable::Stat> process = QRLProcessTable::stat(pid);
    return process ? QString(QLatin1Char(process->state)) : QStringLiteral("gone");
}

} // namespace

class TestChildProcess : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Baselines taken by init() and compared by cleanup(). They are counts for the whole test
    // process, so a test must let its own child object go before it returns.
    int m_descriptors = 0;
    int m_threads = 0;

private Q_SLOTS:
    void initTestCase()
    {
        // A failure in initTestCase() makes Qt Test skip the test functions, so a missing fixture
        // gives one clear message instead of a timeout per test.
        QVERIFY2(QFile::exists(ChildFixture::path()), "QUARLO_CHILD_FIXTURE not built");
        ChildFixture::enable_debug_log(m_dir.path());
        // One run first, so that whatever Qt sets up lazily is not counted as left behind.
        QRLChildProcess child(ChildFixture::path(), {});
        // Declared after the child and so destroyed before it. That is fine because the child's
        // delegate reads as null once the delegate object is gone, which
        // delegate_is_read_when_each_event_runs() checks.
        Recorder recorder;
        child.set_delegate(&recorder);
        child.launch();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);
    }

    // Qt Test calls this before each test function and each data row, so the baselines are fresh
    // for every run.
    void init()
    {
        m_descriptors = ChildFixture::open_descriptors();
        m_threads = ChildFixture::threads();
    }

    // Every test leaves no descriptor, no reader thread and no child (running or zombie).
    void cleanup()
    {
        // Polled, not compared once: a descriptor or reader thread that goes away shortly after
        // the end event is not a leak.
        QTRY_COMPARE_WITH_TIMEOUT(ChildFixture::open_descriptors(), m_descriptors, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(ChildFixture::threads(), m_threads, WAIT_MS);
        QVERIFY(ChildFixture::no_children());
    }

    // The child writes to its two streams in turn, but they are separate pipes with no fixed order
    // between them. The test therefore checks the text per stream, and the order only for the
    // first and last event.
    void events_arrive_in_order_on_the_main_thread()
    {
        QRLChildProcess child(ChildFixture::path(),
                              {"out", "abc", "err", "def", "out", "ghi", "exit", "3"});
        Recorder recorder;
        child.set_delegate(&recorder);
        QVERIFY(!child.launched());
        QCOMPARE(child.pid(), 0);
        child.launch();
        // launched() and pid() are already set when launch() returns, before the event loop has
        // delivered the launch event.
        QVERIFY(child.launched());
        QVERIFY(child.pid() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);

        QVERIFY(child.finished());
        QCOMPARE(recorder.events.first().kind, QStringLiteral("launch"));
        QCOMPARE(recorder.events.first().number, child.pid());
        QCOMPARE(recorder.events.last().kind, QStringLiteral("terminate"));
        QCOMPARE(recorder.status(), 3);
        QCOMPARE(recorder.count(QStringLiteral("launch")), 1);
        QCOMPARE(recorder.count(QStringLiteral("terminate")), 1);
        // "abc" and "ghi" may come in one read or two, so the joined text is compared.
        QCOMPARE(recorder.text(QStringLiteral("stdout")), QStringLiteral("abcghi"));
        QCOMPARE(recorder.text(QStringLiteral("stderr")), QStringLiteral("def"));
        for (const Recorder::Event &event : recorder.events)
            QVERIFY2(event.on_main_thread, qPrintable(event.kind));
    }

    void grandchild_holding_the_pipes_delays_the_end()
    {
        // Once released, the grandchild holds the pipes a further 300 ms before its last text: an
        // end taken from the child's exit alone would come before that text.
        QRLChildProcess child(ChildFixture::path(), {"grandchild", "300", "grandchild done", "out",
                                                     "child exiting", "exit", "4"});
        Recorder recorder;
        child.set_delegate(&recorder);
        child.launch();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.text(QStringLiteral("stdout")),
                                  QStringLiteral("child exiting"), WAIT_MS);
        // The child itself has exited (a zombie until both pipes end, or already reaped)...
        QTRY_VERIFY_WITH_TIMEOUT(proc_state(child.pid()) == QLatin1String("Z") ||
                                     proc_state(child.pid()) == QLatin1String("gone"),
                                 WAIT_MS);
        // Runs what is already queued, so that an end reported too early would be recorded before
        // the next checks.
        QCoreApplication::processEvents();
        // ...but the grandchild still holds its output pipes.
        QVERIFY(!recorder.terminated());
        QVERIFY(!child.finished());

        child.input(QStringLiteral("go\n")); // the grandchild shares the child's input
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);
        // The grandchild's text comes last although the child exited first, which shows that the
        // end waited for the pipes.
        QCOMPARE(recorder.text(QStringLiteral("stdout")),
                 QStringLiteral("child exitinggrandchild done"));
        QCOMPARE(recorder.events.last().kind, QStringLiteral("terminate"));
        // The child's own exit status, kept from its exit until the pipes ended.
        QCOMPARE(recorder.status(), 4);
    }

    // The reverse of the grandchild case: here the pipes end first and the exit comes later.
    // Together the two tests show that the end needs both.
    void streams_ending_before_the_exit()
    {
        QRLChildProcess child(ChildFixture::path(),
                              {"out", "closing", "close", "wait", "exit", "5"});
        Recorder recorder;
        child.set_delegate(&recorder);
        child.launch();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.text(QStringLiteral("stdout")),
                                  QStringLiteral("closing"), WAIT_MS);
        // Both streams are closed, the child waits for its input: not finished.
        QCoreApplication::processEvents();
        QVERIFY(!child.finished());
        QVERIFY(!recorder.terminated());

        child.input(QStringLiteral("go\n"));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);
        QCOMPARE(recorder.status(), 5);
    }

    void one_stream_ending_early_data()
    {
        QTest::addColumn<QString>("closed");  // the action closing one stream
        QTest::addColumn<QString>("written"); // the action writing to the other
        QTest::addColumn<QString>("kind");    // the event of the other stream
        QTest::addRow("stdout closed, stderr written later") << "closeout"
                                                             << "err"
                                                             << "stderr";
        QTest::addRow("stderr closed, stdout written later") << "closeerr"
                                                             << "out"
                                                             << "stdout";
    }
    // One stream at its end must neither finish the child nor stop the reading of the other.
    // "late" is written after the release, so it arrives only if that reader is still running.
    void one_stream_ending_early()
    {
        QFETCH(QString, closed);
        QFETCH(QString, written);
        QFETCH(QString, kind);
        // The closed stream's end has been read by the time "early" arrives (it came first).
        QRLChildProcess child(ChildFixture::path(),
                              {closed, written, "early", "wait", written, "late", "exit", "6"});
        Recorder recorder;
        child.set_delegate(&recorder);
        child.launch();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.text(kind), QStringLiteral("early"), WAIT_MS);
        QCoreApplication::processEvents();
        QVERIFY(!recorder.terminated());

        child.input(QStringLiteral("go\n"));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);
        QCOMPARE(recorder.text(kind), QStringLiteral("earlylate"));
        QCOMPARE(recorder.events.last().kind, QStringLiteral("terminate"));
        QCOMPARE(recorder.count(QStringLiteral("terminate")), 1);
        QCOMPARE(recorder.status(), 6);
    }

    // The second launch() must change nothing: same pid, one launch event, and "once" rather than
    // "onceonce".
    void launch_twice_starts_one_child()
    {
        QRLChildProcess child(ChildFixture::path(), {"out", "once"});
        Recorder recorder;
        child.set_delegate(&recorder);
        child.launch();
        const qint64 pid = child.pid();
        child.launch();
        QCOMPARE(child.pid(), pid);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);
        QCOMPARE(recorder.count(QStringLiteral("launch")), 1);
        QCOMPARE(recorder.text(QStringLiteral("stdout")), QStringLiteral("once"));
        QCOMPARE(recorder.status(), 0);
    }

    // A child ended by a signal reports SIGNAL_STATUS_BASE plus the signal number: base + 9 for
    // SIGKILL, base + 15 for SIGTERM. As the first child ignores SIGTERM, base + 9 proves which
    // signal kill() sent.
    void signals_end_a_running_child_data()
    {
        QTest::addColumn<bool>("use_kill");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<int>("status");
        QTest::addRow("kill sends SIGKILL, even to a child ignoring SIGTERM")
            << true << QStringList{"ignoreterm", "out", "ready", "sleep", "60000"}
            << QRLChildProcess::SIGNAL_STATUS_BASE + SIGKILL;
        QTest::addRow("terminate sends SIGTERM")
            << false << QStringList{"out", "ready", "sleep", "60000"}
            << QRLChildProcess::SIGNAL_STATUS_BASE + SIGTERM;
    }
    void signals_end_a_running_child()
    {
        QFETCH(bool, use_kill);
        QFETCH(QStringList, actions);
        QFETCH(int, status);
        QRLChildProcess child(ChildFixture::path(), actions);
        Recorder recorder;
        child.set_delegate(&recorder);
        // Before launch both do nothing.
        child.kill();
        // The child must still start and reach "ready" below, so a call made before launch may not
        // be remembered and applied later.
        child.terminate();
        child.launch();
        // Actions run in order, so "ready" means that "ignoreterm" has already taken effect.
        // Signalling earlier could hit the child before it ignores SIGTERM.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.text(QStringLiteral("stdout")), QStringLiteral("ready"),
                                  WAIT_MS);
        use_kill ? child.kill() : child.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);
        QCOMPARE(recorder.status(), status);
        // pid() keeps its value after the end, so it can still be used to look for the process.
        QVERIFY(ChildFixture::process_gone(child.pid()));

        // After the end both are harmless, and input is ignored.
        child.kill();
        child.terminate();
        child.input(QStringLiteral("ignored"));
        QCOMPARE(recorder.count(QStringLiteral("terminate")), 1);
    }

    void delegate_implementing_only_the_end()
    {
        QRLChildProcess child(ChildFixture::path(), {"out", "a", "err", "b", "exit", "7"});
        EndOnly delegate;
        child.set_delegate(&delegate);
        child.launch();
        QTRY_VERIFY_WITH_TIMEOUT(!delegate.statuses.isEmpty(), WAIT_MS);
        // Gives a second end event the chance to arrive before the list is compared.
        QCoreApplication::processEvents();
        QCOMPARE(delegate.statuses, QList<int>{7});
    }

    void delegate_is_read_when_each_event_runs()
    {
        // Replaced before any event ran: the new delegate gets everything, the old nothing.
        {
            QRLChildProcess child(ChildFixture::path(), {"out", "x"});
            Recorder first, second;
            child.set_delegate(&first);
            child.launch();
            // No event loop has run since launch(), so even the launch event is still waiting and
            // goes to the new delegate.
            child.set_delegate(&second);
            QTRY_VERIFY_WITH_TIMEOUT(second.terminated(), WAIT_MS);
            QVERIFY(first.events.isEmpty());
            QCOMPARE(second.count(QStringLiteral("launch")), 1);
            QCOMPARE(second.text(QStringLiteral("stdout")), QStringLiteral("x"));
        }
        // Cleared, or destroyed, while every event is queued: nothing runs, nothing breaks.
        for (bool destroy : {false, true}) {
            QRLChildProcess child(ChildFixture::path(), {"out", "x"});
            // Held by pointer so that one pass can destroy it while the child lives on.
            auto recorder = std::make_unique<Recorder>();
            child.set_delegate(recorder.get());
            child.launch();
            // Waits without delivering events, so launch, output and end are all still queued when
            // the delegate goes away.
            QVERIFY(ChildFixture::wait_finished_without_events(&child));
            if (destroy)
                recorder.reset();
            else
                child.set_delegate(nullptr);
            // Holds in both passes: a destroyed delegate reads as null just like a cleared one, so
            // the child keeps no dangling pointer.
            QCOMPARE(child.delegate(), nullptr);
            // Delivers the queued events now; with no delegate they must be dropped.
            QCoreApplication::sendPostedEvents();
            if (recorder)
                QVERIFY(recorder->events.isEmpty());
        }
    }

    // Two ways to fail: a path that does not exist, and a source file that exists but is not an
    // executable program.
    void executable_that_cannot_start_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addRow("missing") << m_dir.filePath(QStringLiteral("no-such-program"));
        QTest::addRow("not executable") << QFINDTESTDATA("child_fixture.cpp");
    }
    // A failed start still ends with a terminate event, so code waiting for the end needs no
    // separate error path.
    void executable_that_cannot_start()
    {
        QFETCH(QString, path);
        ChildFixture::LogCapture log;
        QRLChildProcess child(path, {"out", "x"});
        Recorder recorder;
        child.set_delegate(&recorder);
        child.launch();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);
        QCOMPARE(recorder.events.size(), 1); // no launch event, no output
        QCOMPARE(recorder.status(), QRLChildProcess::LAUNCH_FAILED_STATUS);
        QVERIFY(child.finished());
        QCOMPARE(child.pid(), 0);
        // The pid is 0 here, and the system's kill() with pid 0 signals the caller's whole process
        // group, so the call must stop before that.
        child.kill(); // nothing to signal
        QVERIFY(log.find(QStringLiteral("child process: cannot start ") + path) >= 0);
    }

    void output_is_decoded_as_utf8_data()
    {
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<bool>("needs_go"); // split read: input after the first chunk
        QTest::addColumn<QStringList>("stdout_chunks");
        QTest::addColumn<QString>("stderr_text");
        const QString replacement(QChar(0xFFFD));
        // 78 is "x" and 79 is "y"; ff never occurs in UTF-8, so it alone becomes U+FFFD.
        QTest::addRow("invalid byte replaced, rest kept")
            << QStringList{"outhex", "78ff79"} << false << QStringList{"x" + replacement + "y"}
            << QString();
        // The euro sign is e2 82 ac. The first read yields "a" and holds back e2 82; the second
        // adds ac to complete the sign, then 62 gives "b".
        QTest::addRow("character split across two reads")
            << QStringList{"outhex", "61e282", "wait", "outhex", "ac62"} << true
            << QStringList{"a", QStringLiteral("\u20acb")} << QString();
        // U+1F600 is F0 9F 98 80.
        QTest::addRow("4-byte character split after 1 byte")
            << QStringList{"outhex", "61f0", "wait", "outhex", "9f9880"} << true
            << QStringList{"a", QStringLiteral("\U0001F600")} << QString();
        QTest::addRow("4-byte character split after 3 bytes")
            << QStringList{"outhex", "61f09f98", "wait", "outhex", "80"} << true
            << QStringList{"a", QStringLiteral("\U0001F600")} << QString();
        // Both streams stop after e2 and go on with 82 ac. Held bytes shared between them would
        // run together and spoil both characters.
        QTest::addRow("each stream carries its own bytes")
            << QStringList{"outhex", "61e2", "errhex", "62e2", "wait",
                           "outhex", "82ac", "errhex", "82ac"}
            << true << QStringList{"a", QStringLiteral("\u20ac")} << QStringLiteral("b\u20ac");
        // Nothing follows e2 82, so the held bytes must be flushed when the stream ends, not lost.
        // The expected text is what QString::fromUtf8 makes of them, which leaves the number of
        // replacement characters to Qt.
        QTest::addRow("incomplete character at the end of the stream")
            << QStringList{"outhex", "61e282"} << false
            << QStringList{"a", QString::fromUtf8("\xe2\x82")} << QString();
    }
    void output_is_decoded_as_utf8()
    {
        QFETCH(QStringList, actions);
        QFETCH(bool, needs_go);
        QFETCH(QStringList, stdout_chunks);
        QFETCH(QString, stderr_text);
        QRLChildProcess child(ChildFixture::path(), actions);
        Recorder recorder;
        child.set_delegate(&recorder);
        child.launch();
        if (needs_go) {
            // The second half is released only after the first chunk has arrived, which forces the
            // character to span two reads.
            QTRY_COMPARE_WITH_TIMEOUT(recorder.chunks(QStringLiteral("stdout")),
                                      QStringList{stdout_chunks.first()}, WAIT_MS);
            child.input(QStringLiteral("go\n"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);
        // Chunk borders are certain only where "wait" separated the writes; otherwise the joined
        // text is compared.
        if (needs_go)
            QCOMPARE(recorder.chunks(QStringLiteral("stdout")), stdout_chunks);
        else
            QCOMPARE(recorder.text(QStringLiteral("stdout")), stdout_chunks.join(QString()));
        QCOMPARE(recorder.text(QStringLiteral("stderr")), stderr_text);
        QCOMPARE(recorder.status(), 0);
    }

    // 16 MiB is far more than a pipe holds, so the child blocks unless stderr is drained while it
    // runs. "done" follows on stdout only after the last byte was written.
    void megabytes_on_stderr_do_not_block()
    {
        const int megabytes = 16;
        QRLChildProcess child(ChildFixture::path(),
                              {"errmb", QString::number(megabytes), "out", "done"});
        Recorder recorder;
        child.set_delegate(&recorder);
        child.launch();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);
        const QString err = recorder.text(QStringLiteral("stderr"));
        // One byte per "x" gives one character, so 16 * 1024 * 1024 = 16777216 are expected; the
        // next check shows that none was altered.
        QCOMPARE(err.size(), megabytes * 1024 * 1024);
        QCOMPARE(err.count(QLatin1Char('x')), err.size());
        QCOMPARE(recorder.text(QStringLiteral("stdout")), QStringLiteral("done"));
        QCOMPARE(recorder.status(), 0);
    }

    void child_inherits_environment_and_directory_but_no_other_descriptor()
    {
        // Set before launch(), because the child gets its copy of the environment when it starts.
        qputenv("QRL_FIXTURE_VALUE", "inherited value");
        const QString previous_directory = QDir::currentPath();
        QTemporaryDir directory;
        QVERIFY(QDir::setCurrent(directory.path()));
        // A descriptor some library might open without close-on-exec.
        const int stray = ::open("/dev/null", O_RDONLY);
        // Numbers 0 to 2 are the standard streams, which the child has anyway; a stray descriptor
        // there would not show up as an extra one.
        QVERIFY(stray > 2);

        QRLChildProcess child(ChildFixture::path(),
                              {"env", "QRL_FIXTURE_VALUE", "out", "|", "cwd", "out", "|", "fds"});
        Recorder recorder;
        child.set_delegate(&recorder);
        child.launch();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.terminated(), WAIT_MS);
        ::close(stray);
        // The directory and the variable belong to the whole test process, so both are put back;
        // this also leaves the temporary directory before it is removed.
        QDir::setCurrent(previous_directory);
        qunsetenv("QRL_FIXTURE_VALUE");

        // The child prints the variable, its directory and its open descriptors, separated by "|".
        // "0 1 2" means that the stray one was not passed on. canonicalPath() resolves symbolic
        // links, as the system does when it reports a working directory.
        QCOMPARE(
            recorder.text(QStringLiteral("stdout")),
            QStringLiteral("inherited value|%1|0 1 2").arg(QDir(directory.path()).canonicalPath()));
    }
};

QRL_TEST_MAIN(TestChildProcess)
#include "tst_QRLChildProcess.moc"
