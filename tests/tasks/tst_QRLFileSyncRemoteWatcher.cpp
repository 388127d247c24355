/*
 * Tests the two ends of watching a box for changes. The shell command meant for the box is run by
 * a local /bin/sh in a temporary home, with real file changes and its standard input as the
 * control channel. The class that reads such a session is then fed lines and exits by hand, and
 * its status and its changed signals are compared. The last case lets it start real ssh sessions
 * against a silent local server, to see when a session is kept and when it is replaced.
 */
#include "QRLFileSyncRemoteWatcher.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The folder is made first because QFile does not create missing ones. The file closes on return,
// so its content is written out before the caller waits for an event.
bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The box's command run by a local shell, as the box's session runs it, in a home of its own.
struct BoxShell
{
    // Declared before the shell, so destroyed after it: QProcess's destructor kills a shell still
    // running, and only then is the folder removed.
    QTemporaryDir home;
    QProcess shell;

    bool start(const QString &path_variable = QString())
    {
        if (!home.isValid() || !QDir().mkpath(home.path() + "/workspace"))
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home.path());
        // Null means the PATH of this system stays; an empty but non-null text would replace it.
        if (!path_variable.isNull())
            environment.insert("PATH", path_variable);
        shell.setProcessEnvironment(environment);
        // The absolute path lets the shell start even when PATH leads nowhere. The quote in "it's"
        // would end a single-quoted shell word, so that name also tests the command's quoting.
        shell.start("/bin/sh",
                    {"-c", QRLFileSyncRemoteWatcher::remote_command(
                               {"node_modules", "*.pyc", ".git", "build/out", "!keep", "it's"})});
        return shell.waitForStarted();
    }
    QString workspace() const { return home.path() + "/workspace"; }
};

} // namespace

class TestFileSyncRemoteWatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The box's watcher reports changes, leaves the ignored names alone (neither watched nor
    // reported) and ends with the session's input, leaving no inotifywait behind.
    void the_box_command_watches_and_ends_with_the_session()
    {
        if (QStandardPaths::findExecutable("inotifywait").isEmpty())
            QSKIP("no inotifywait here (scripts/install-deps installs it)");
        BoxShell box;
        // The last run (its archive), and what changed after it before the watch began.
        const QString home = box.home.path();
        QVERIFY(QDir().mkpath(home + "/workspace/node_modules/pkg"));
        QVERIFY(QDir().mkpath(home + "/workspace/src"));
        QVERIFY(write_file(home + "/.unison/ar0123", "archive"));
        // Creating entries gave these folders a modification time of now, so all are dated back
        // together. What is written next is then about a minute newer than the archive.
        QCOMPARE(QProcess::execute("touch", {"-d", "1 minute ago", home + "/workspace",
                                             home + "/workspace/node_modules",
                                             home + "/workspace/node_modules/pkg",
                                             home + "/workspace/src", home + "/.unison/ar0123"}),
                 0);
        QVERIFY(write_file(home + "/workspace/node_modules/late.js", "x"));
        QVERIFY(write_file(home + "/workspace/early.c", "x"));
        QVERIFY(box.start());
        QByteArray errors;
        // Each read empties the pipe and may end mid-line, so the text is gathered before it is
        // searched. Changes made before the watches stand would not show up as events.
        QTRY_VERIFY_WITH_TIMEOUT(
            (errors += box.shell.readAllStandardError()).contains("Watches established"), 10000);
        box.shell.write("check\n");
        QByteArray found;
        QTRY_VERIFY_WITH_TIMEOUT((found += box.shell.readAllStandardOutput()).contains("\n"),
                                 10000);
        // The whole answer is compared: one mark, on account of what was written after the
        // archive, and no event line beside it.
        QCOMPARE(found, QRLFileSyncRemoteWatcher::NEWER_MARK.toUtf8() + "\n");

        QVERIFY(write_file(box.workspace() + "/node_modules/pkg/index.js", "x"));
        QVERIFY(write_file(box.workspace() + "/cache.pyc", "x"));
        QVERIFY(write_file(box.workspace() + "/.git/HEAD", "x"));
        QVERIFY(write_file(box.workspace() + "/it's/notes.txt", "x"));
        // The list given to the command does not name unison's temporary files; they must stay
        // unreported all the same.
        QVERIFY(write_file(box.workspace() + "/src/.unison.main.c.abc123.unison.tmp", "x"));
        // Written last, so that its event tells that the earlier writes have had their turn; the
        // short wait after it catches stragglers.
        QVERIFY(write_file(box.workspace() + "/src/main.c", "x"));
        QByteArray events;
        QTRY_VERIFY_WITH_TIMEOUT((events += box.shell.readAllStandardOutput()).contains("main.c"),
                                 10000);
        QTest::qWait(200);
        events += box.shell.readAllStandardOutput();
        for (const char *ignored : {"node_modules", "pyc", ".git", ".unison.", "it's"})
            QVERIFY2(!events.contains(ignored), events.constData());

        box.shell.closeWriteChannel(); // the session ends
        QVERIFY(box.shell.waitForFinished(10000));
        QVERIFY(box.shell.exitCode() != 0); // the watcher was stopped
    }

    // A box without inotifywait says so instead of watching; the watcher reads it as a box it
    // cannot watch (the timer then stands in, and the pane says so).
    void a_box_without_inotifywait_is_unavailable()
    {
        BoxShell box;
        // No command can be found by name on this PATH, while the shell's builtins still work.
        QVERIFY(box.start("/nonexistent"));
        QVERIFY(box.shell.waitForFinished(10000));
        const QString output = QString::fromUtf8(box.shell.readAllStandardOutput());
        QCOMPARE(output.trimmed(), QRLFileSyncRemoteWatcher::NO_WATCHER_MARK);
        // The missing tool is told by the printed mark, not by a failing exit code.
        QCOMPARE(box.shell.exitCode(), 0);

        // With every delay at 10 ms, anything put off by them would be due within the 50 ms wait
        // below.
        QRLFileSyncRemoteWatcher watcher({}, std::chrono::milliseconds(10),
                                         std::chrono::milliseconds(10),
                                         std::chrono::milliseconds(10));
        QSignalSpy changes(&watcher, &QRLFileSyncRemoteWatcher::changed);
        // The reader gets the very text the command printed, so both ends are held to the same
        // mark.
        watcher.child_process_did_write_to_stdout(output);
        watcher.child_process_did_terminate(0);
        QCOMPARE(watcher.status(), QRLFileSyncRemoteWatcher::Status::Unavailable);
        QCOMPARE(watcher.unavailable_reason(), QStringLiteral("the box has no inotifywait"));
        QTest::qWait(50);
        QVERIFY(!watcher.child_process()); // not started again
        QCOMPARE(changes.size(), 0);
    }

    // How a session's lines and end are read: changes come in batches once watching; the watch
    // limit makes the box unwatchable; any other end is tried again.
    void sessions_are_read_data()
    {
        QTest::addColumn<QStringList>("stderr_lines");
        QTest::addColumn<QStringList>("stdout_lines");
        QTest::addColumn<QRLFileSyncRemoteWatcher::Status>("status");
        QTest::addColumn<int>("batches");
        QTest::addColumn<QStringList>("paths"); // what the batches name ("*": everything)
        const QStringList established{
            "Setting up watches.  Beware: since -r was given, this may take a while!",
            "Watches established."};
        // The leading "./" goes and the repeated ./a counts once: three lines give one signal
        // naming a and b/c.
        QTest::addRow("watching, three changes in one batch")
            << established << QStringList{"./a", "./b/c", "./a"}
            << QRLFileSyncRemoteWatcher::Status::Starting << 1 << QStringList{"a", "b/c"};
        // The mark widens the batch to everything, so the path ./a is no longer listed by itself.
        QTest::addRow("something newer than the last run: everything")
            << established << QStringList{"./a", QRLFileSyncRemoteWatcher::NEWER_MARK}
            << QRLFileSyncRemoteWatcher::Status::Starting << 1 << QStringList{"*"};
        QTest::addRow("watch limit")
            << QStringList{"Setting up watches.  Beware: since -r was given, this may take a "
                           "while!",
                           "Failed to watch .; upper limit on inotify watches reached!",
                           "Please increase the amount of inotify watches allowed per user via "
                           "`/proc/sys/fs/inotify/max_user_watches'."}
            << QStringList{} << QRLFileSyncRemoteWatcher::Status::Unavailable << 0 << QStringList{};
        // Here ./a comes without "Watches established", so it is not reported as a change.
        QTest::addRow("connection lost before watching")
            << QStringList{"Connection closed by 127.0.0.1 port 2222"} << QStringList{"./a"}
            << QRLFileSyncRemoteWatcher::Status::Starting << 0 << QStringList{};
    }
    void sessions_are_read()
    {
        QFETCH(QStringList, stderr_lines);
        QFETCH(QStringList, stdout_lines);
        QFETCH(QRLFileSyncRemoteWatcher::Status, status);
        QFETCH(int, batches);
        QFETCH(QStringList, paths);
        QRLFileSyncRemoteWatcher watcher({}, std::chrono::milliseconds(50),
                                         std::chrono::milliseconds(50), std::chrono::hours(1));
        // The spy counts the signals, while the slot below merges their scopes, so a row can check
        // the number of batches and the paths apart.
        QSignalSpy changes(&watcher, &QRLFileSyncRemoteWatcher::changed);
        QRLSyncScope named;
        connect(&watcher, &QRLFileSyncRemoteWatcher::changed, this,
                [&named](const QRLSyncScope &scope) { named.add(scope); });
        // As if a session to an unreachable box had been started.
        watcher.watch("127.0.0.1", 1, {}, {});
        QCOMPARE(watcher.status(), QRLFileSyncRemoteWatcher::Status::Starting);
        watcher.kill();
        // The stderr lines go first, since paths count only once the watches are reported as
        // established.
        for (const QString &line : std::as_const(stderr_lines))
            watcher.child_process_did_write_to_stderr(line + "\n");
        for (const QString &line : std::as_const(stdout_lines))
            watcher.child_process_did_write_to_stdout(line + "\n");
        QTest::qWait(200);
        QCOMPARE(changes.size(), batches);
        QStringList seen = named.whole() ? QStringList{"*"} : named.paths();
        // The expected paths are written in sorted order, so the order in which the scope holds
        // them does not matter.
        seen.sort();
        QCOMPARE(seen, paths);
        // Each row ends with the same exit code, so only the lines read before can make the
        // difference between Unavailable and Starting.
        watcher.child_process_did_terminate(1);
        QCOMPARE(watcher.status(), status);
        QCOMPARE(!watcher.unavailable_reason().isEmpty(),
                 status == QRLFileSyncRemoteWatcher::Status::Unavailable);
        watcher.unwatch();
    }

    // The same box asked for again keeps its session; a new list of ignored names starts a new
    // one, which leaves them alone.
    void a_new_ignore_list_restarts_the_session()
    {
        QTcpServer silent; // ssh waits there for a greeting: the session stays up
        // Port 0 lets the system pick a free one, which serverPort() then tells.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QRLFileSyncRemoteWatcher watcher({}, std::chrono::milliseconds(50),
                                         std::chrono::milliseconds(50), std::chrono::hours(1));
        watcher.watch("127.0.0.1", silent.serverPort(), {}, {"node_modules"});
        QVERIFY(watcher.child_process());
        QTRY_VERIFY(watcher.child_process()->pid() > 0);
        const qint64 first = watcher.child_process()->pid();
        watcher.watch("127.0.0.1", silent.serverPort(), {}, {"node_modules"});
        QCOMPARE(watcher.child_process()->pid(), first);
        watcher.watch("127.0.0.1", silent.serverPort(), {}, {"node_modules", "dist"});
        QVERIFY(watcher.child_process());
        // A process not yet started has pid 0, which would differ from the first pid and prove
        // nothing, so a real one is awaited.
        QTRY_VERIFY(watcher.child_process()->pid() > 0);
        QVERIFY(watcher.child_process()->pid() != first);
        // The ignored names travel in the command line given to ssh, which is why a running
        // session cannot take up a new list.
        QVERIFY(watcher.child_process()->arguments().join(' ').contains("dist"));
        watcher.unwatch();
    }
};

// The .moc file is included below because the Q_OBJECT class is defined in this source file, where
// moc's code must see it.
QRL_TEST_MAIN(TestFileSyncRemoteWatcher)
#include "tst_QRLFileSyncRemoteWatcher.moc"
