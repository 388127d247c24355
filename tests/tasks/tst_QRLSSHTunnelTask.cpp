/*
 * Drives the task that keeps an ssh client running for a box's port forwards, using a launcher
 * script in place of ssh. Most tests start the task and then hand it lines of client output
 * directly, checking the state, the message, the forwards and the notifications that follow.
 * Others kill the launcher's process to see when a new one is started and when not. A new box and
 * task are made before each test, while the app, the notification service and the launcher are
 * shared, so task options have to be set before the box is made.
 */
#include "ChildFixture.h"
#include "QRLNotificationService.h"
#include "QRLObserver.h"
#include "QRLPreferences.h"
#include "QRLSSHTunnel.h"
#include "QRLTestMain.h"
#include "QRLWakeMonitor.h"
#include "TunnelFixture.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <csignal>

// The tunnel task on its own, with a stand-in launcher that only sleeps (and says what it is
// told to): the command line, the reading of the client's output, notifications, states and
// the restart rules. Real ssh runs in tst_QRLBoxSSHTunnels.

using TunnelFixture::WAIT_MS;
using namespace std::chrono_literals;

namespace {

// The line that tells the task the session is up. Tests either hand it to the output reader
// themselves or have the launcher print it at each start through FAKE_SSH_SAY.
const QString ENTERING = QStringLiteral("debug1: Entering interactive session.");

QList<QRLSSHTunnel *> make_tunnels(const QVariantList &ports)
{
    QList<QRLSSHTunnel *> tunnels;
    for (const QVariant &port : ports)
        tunnels << new QRLSSHTunnel(port);
    return tunnels;
}

// Wraps the pointers, not copies of the tunnels, so a test that keeps its own list sees the state
// changes made through the service.
QVariantList as_list(const QList<QRLSSHTunnel *> &tunnels)
{
    QVariantList list;
    for (QRLSSHTunnel *tunnel : tunnels)
        list << QVariant::fromValue(tunnel);
    return list;
}

} // namespace

// The tests reach the task through the box and never hold it for long, because switching
// forwarding off deletes the box's task and switching it on makes another.
class TestSSHTunnelTask : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Receives the notifications on a private bus, so the tests can read what was really posted.
    QRLNotificationService m_notifications;
    // Declared before m_box, so it is destroyed after it: members go in reverse order, and the
    // box's task still has its app while it is taken down.
    TunnelFixture::App m_app;
    std::unique_ptr<QRLBox> m_box;

    QRLBoxSSHTunnels *tunnels() const { return TunnelFixture::tunnels_of(*m_box); }
    // Null while forwarding is switched off. Tests that switch it off must not use the result
    // before switching it on again.
    QRLSSHTunnelTask *task() const { return tunnels()->ssh_tunnel_task(); }
    // 0 when there is no client, and also while a client is still being started. Tests wait for a
    // value above 0 before they send a signal, since kill() with pid 0 would signal the test's
    // whole process group.
    qint64 pid() const { return task()->child_process() ? task()->child_process()->pid() : 0; }

    // The notification bodies posted so far, once every notification sent before this call has
    // arrived (a marker notification is sent after them and awaited).
    QStringList posted_bodies()
    {
        // Sent after everything else and through the same notifier, so once it is the last
        // summary, the earlier notifications have arrived too. This also allows proving that
        // nothing was posted, without a fixed wait.
        m_app.notifier()->notify(QStringLiteral("marker"));
        if (!QTest::qWaitFor(
                [&] {
                    return !m_notifications.summaries().isEmpty() &&
                           m_notifications.summaries().last() == QStringLiteral("marker");
                },
                WAIT_MS))
            return {QStringLiteral("(marker never arrived)")};
        QStringList bodies = m_notifications.bodies();
        // The marker has an entry in the bodies as well, the last one, which is not part of the
        // result.
        bodies.removeLast();
        // Clearing here means that each call returns only what was posted since the previous one.
        m_notifications.clear();
        return bodies;
    }

    // A box with forwarding on, so that it has its task, and stopped, so that its run rule
    // never holds: each case drives the task itself.
    void new_box()
    {
        // The old box and its task go before the stored settings change, and the new box is
        // created afterwards so that it starts from them.
        m_box.reset();
        // Each test starts from no tunnels stored for the box.
        QRLPreferences::set_value(QRLPreferences::box_key(QRLPreferences::TunnelsEnabled, 12, 7),
                                  true);
        QRLPreferences::set_value(QRLPreferences::box_key(QRLPreferences::LocalTunnels, 12, 7),
                                  QVariant());
        m_box = std::make_unique<QRLBox>(TunnelFixture::box_attributes(7, "stopped"));
        // A failing QVERIFY returns from this helper only, not from the caller, which goes on with
        // its next statement.
        QVERIFY(task());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The notification service has to run before the notifier is made, because the check below
        // expects the notifier to have found it.
        QVERIFY2(m_notifications.start(), qPrintable(m_notifications.error()));
        TunnelFixture::install_store(m_dir.path());
        // Puts the launcher into m_dir under the name quarlo-ssh, where one test later moves it
        // away and back.
        QVERIFY(TunnelFixture::install_fake_launcher(m_dir.path()));
        m_app.notifier_object = std::make_unique<QRLNotifier>();
        QVERIFY(m_app.notifier_object->has_notification_center());
        // Installed last, once the store, the launcher and the notifier are ready for use.
        qrl_install_app(&m_app);
    }
    void cleanupTestCase() { qrl_install_app(nullptr); }

    void init()
    {
        // Some tests make the launcher announce a session. If that setting lasted into the next
        // test, its client would connect by itself where the test expects it to stay connecting.
        qunsetenv("FAKE_SSH_SAY");
        QRLPreferences::set_value(QRLPreferences::ShareForwardedPorts, false);
        m_app.controller.set_connected(true);
        // Short enough to see several restarts within a test. It has to be set before new_box();
        // tests that need another delay set it and then make the box once more.
        m_app.task_options = {.restart_delay = 50ms};
        new_box();
        // Each case is a box the user hears of for the first time.
        m_app.app_notifier = QRLAppNotifier();
        m_notifications.clear();
    }

    void cleanup()
    {
        // Destroying the box must also end its task and take it out of the manager. A task still
        // listed here would carry its client into the next test.
        m_box.reset();
        QVERIFY(m_app.manager.tasks().isEmpty());
    }

    void arguments_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QVariantList>("tunnel_ports");
        QTest::addColumn<bool>("share");
        // The arguments after the fixed options: the port and the login. The port option is there
        // for 22 too.
        QTest::addColumn<QStringList>("ending");

        // The forwards are not on the command line: they are added to the running client one
        // by one.
        QTest::addRow("two tunnels") << "abc" << 2222 << QVariantList{3000, 8080} << false
                                     << QStringList{"-p", "2222", "quarlo@abc"};
        // The host name keeps its letters and the hyphen and loses the blanks, semicolon, slash,
        // dollar sign and brackets: "ab c;rm -rf /$(x)" becomes "abcrm-rfx". The cleaned name is a
        // single argument of the client.
        QTest::addRow("host with foreign characters")
            << "ab c;rm -rf /$(x)" << 22 << QVariantList{3000} << false
            << QStringList{"-p", "22", "quarlo@abcrm-rfx"};
        QTest::addRow("no tunnels")
            << "abc" << 2222 << QVariantList{} << false << QStringList{"-p", "2222", "quarlo@abc"};
        // Sharing adds -g near the front, which lets other computers connect to the forwarded
        // ports. The ending is the same as without it.
        QTest::addRow("shared ports") << "abc" << 2222 << QVariantList{3000} << true
                                      << QStringList{"-p", "2222", "quarlo@abc"};
    }

    void arguments()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QVariantList, tunnel_ports);
        QFETCH(bool, share);
        QFETCH(QStringList, ending);
        QRLPreferences::set_value(QRLPreferences::ShareForwardedPorts, share);
        m_box->set_host(host);
        m_box->set_port(port);
        tunnels()->set_local_tunnels(as_list(make_tunnels(tunnel_ports)));

        // -v is essential, not a debugging aid: the task learns its state from the client's debug
        // lines. -N runs no command in the box.
        QStringList expected{"-v", "-N"};
        if (share)
            expected << "-g";
        // With an interval of 60 s and a count of 2, a dead connection is given up after about two
        // minutes. accept-new takes the key of an unknown host but refuses a changed one, which
        // leads to the error tested further down. -M and -S open the control socket through which
        // forwards are added later, and ControlPersist=no keeps the client from staying on in the
        // background.
        expected << "-o"
                 << "TCPKeepAlive=yes"
                 << "-o"
                 << "ServerAliveInterval=60"
                 << "-o"
                 << "ServerAliveCountMax=2"
                 << "-o"
                 << "ConnectTimeout=30"
                 << "-o"
                 << "StrictHostKeyChecking=accept-new"
                 << "-o"
                 << "PreferredAuthentications=publickey"
                 << "-M"
                 << "-S" << task()->control_socket_path() << "-o"
                 << "ControlPersist=no"
                 << "-o"
                 << "UserKnownHostsFile=" + QDir::homePath() + "/.ssh/known_hosts" << ending;
        // Checked separately because the expected list is built from the same call, so an empty
        // path would match itself.
        QVERIFY(!task()->control_socket_path().isEmpty());
        QCOMPARE(task()->arguments(), expected);

        // The list returned by arguments() must also be the one the started process really gets,
        // along with the path of the launcher.
        task()->restart();
        QVERIFY(task()->child_process());
        QCOMPARE(task()->child_process()->arguments(), expected);
        QCOMPARE(task()->child_process()->path(), m_dir.filePath(QStringLiteral("quarlo-ssh")));
    }

    // Each chunk is handed over in one piece, as a read from the client might deliver it. The rows
    // cover several lines in one chunk as well as a message spread over two.
    void output_data()
    {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("notifications");

        const QString established = "Port forwarding connection established.";
        const QString error = "Port Forwarding Error: ";
        QTest::addRow("session established") << QStringList{ENTERING} << "connected"
                                             << "" << QStringList{established};
        // The port in the message comes from the second line, "cannot listen to port: 3000". The
        // two lines describe one failure and give one notification.
        QTest::addRow("port in use")
            << QStringList{"bind [127.0.0.1]:3000: Address already in use\r\n"
                           "channel_setup_fwd_listener_tcpip: cannot listen to port: 3000\r\n"}
            << "error"
            << "Port 3000 is already in use."
            << QStringList{error + "Port 3000 is already in use."};
        // Without a number the message is still shown, with its place left empty, hence the two
        // blanks in "Port  is already in use."
        QTest::addRow("port in use without a number")
            << QStringList{"cannot listen to port"} << "error"
            << "Port  is already in use." << QStringList{error + "Port  is already in use."};
        QTest::addRow("unknown host")
            << QStringList{"ssh: Could not resolve hostname nowhere: Name or service not known"}
            << "error"
            << "Could not resolve hostname." << QStringList{error + "Could not resolve hostname."};
        QTest::addRow("key refused")
            << QStringList{"quarlo@127.0.0.1: Permission denied (publickey)."} << "error"
            << "Authentication failed." << QStringList{error + "Authentication failed."};
        QTest::addRow("key refused, server offers other methods too")
            << QStringList{"quarlo@127.0.0.1: Permission denied (publickey,password)."} << "error"
            << "Authentication failed." << QStringList{error + "Authentication failed."};
        // The warning and the final line arrive separately, but both stand for the same message,
        // so the user is told once.
        QTest::addRow("changed host key")
            << QStringList{"@@@@@@@@@@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!   "
                           "  "
                           "@\r\n",
                           "Host key verification failed.\r\n"}
            << "error" << QRLSSHTunnelTask::host_key_changed_message()
            << QStringList{error + QRLSSHTunnelTask::host_key_changed_message()};
        // The chunk also holds "Permission denied (publickey)", which by itself means a failed
        // login. The passphrase line decides, because it names the cause that the user can act on.
        QTest::addRow("key needs its passphrase")
            << QStringList{"debug1: read_passphrase: can't open /dev/tty: No such device or "
                           "address\r\nquarlo@127.0.0.1: Permission denied (publickey).\r\n"}
            << "error" << QRLSSHTunnelTask::passphrase_needed_message()
            << QStringList{error + QRLSSHTunnelTask::passphrase_needed_message()};
        // After the session line, the same texts that mean a login or port error in the rows above
        // change nothing: the state stays connected and no error is posted.
        QTest::addRow("login errors do not apply once connected")
            << QStringList{ENTERING, "Permission denied (publickey).",
                           "cannot listen to port: 3000"}
            << "connected"
            << "" << QStringList{established};
        QTest::addRow("broken pipe while connected")
            << QStringList{ENTERING, "client_loop: Write failed: Broken pipe"} << "error"
            << "Connection lost." << QStringList{established, error + "Connection lost."};
        // Both lines of the chunk take effect in order, so the connection is announced before its
        // loss, although the chunk ends in the error state.
        QTest::addRow("two patterns in one chunk")
            << QStringList{ENTERING + "\nTimeout, server 127.0.0.1 not responding.\n"} << "error"
            << "Connection timed out." << QStringList{established, error + "Connection timed out."};
        QTest::addRow("killed") << QStringList{"Killed by signal 15."} << "error"
                                << "Process killed." << QStringList{error + "Process killed."};
        // The state stays connecting, as restart() left it, and nothing is posted.
        QTest::addRow("unknown output changes nothing")
            << QStringList{"debug1: Reading configuration data /dev/null"} << "connecting"
            << "" << QStringList{};
        // The box cannot be reached at all: said so, not left "Disconnected" without a word.
        QTest::addRow("connection refused")
            << QStringList{"debug1: Reading configuration data /dev/null",
                           "ssh: connect to host 127.0.0.1 port 2222: Connection refused"}
            << "error"
            << "Connection refused." << QStringList{error + "Connection refused."};
        QTest::addRow("no answer to the connection")
            << QStringList{"ssh: connect to host 10.1.2.3 port 22: Connection timed out"} << "error"
            << "Connection timed out." << QStringList{error + "Connection timed out."};
        // The later chunks match nothing, so they neither clear the error nor post it again.
        QTest::addRow("one notification per message, not per chunk")
            << QStringList{"cannot listen to port: 3000", "debug1: more", "debug1: still more"}
            << "error"
            << "Port 3000 is already in use."
            << QStringList{error + "Port 3000 is already in use."};
        // The message may change while the state stays at error. The second error is posted
        // because its text differs from the first, while the unrelated chunk between them posts
        // nothing.
        QTest::addRow("each new message is notified")
            << QStringList{ENTERING, "Write failed: Broken pipe", "debug1: more",
                           "Timeout, server 127.0.0.1 not responding."}
            << "error"
            << "Connection timed out."
            << QStringList{established, error + "Connection lost.",
                           error + "Connection timed out."};
    }

    void output()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QString, state);
        QFETCH(QString, message);
        QFETCH(QStringList, notifications);
        // The launcher says nothing here, so the chunks below are the only output with a meaning.
        // restart() sets the connecting state before it returns, which allows the check without
        // waiting.
        task()->restart();
        QCOMPARE(task()->state(), QRLSSHTunnelTask::State::Connecting);
        for (const QString &chunk : chunks)
            task()->child_process_did_write_to_stderr(chunk);
        QCOMPARE(QRLSSHTunnelTask::state_name(task()->state()), state);
        QCOMPARE(task()->last_error_message(), message);
        // The whole list is compared, so an extra notification fails the row just as a missing one
        // does.
        QCOMPARE(posted_bodies(), notifications);
    }

    // Retrying with a changed host key cannot work: the client is not started again until the
    // old key is forgotten, which the user asks for.
    void a_changed_host_key_stops_the_restarts()
    {
        task()->restart();
        task()->child_process_did_write_to_stderr(QStringLiteral("Host key verification failed."));
        QVERIFY(task()->host_key_changed());
        // The process starts asynchronously, so its pid has to be known before the signal below is
        // sent.
        QTRY_VERIFY_WITH_TIMEOUT(pid() > 0, WAIT_MS);
        ::kill(pid_t(pid()), SIGTERM); // the client ends, as ssh does after that message
        QTRY_VERIFY_WITH_TIMEOUT(!task()->child_process(), WAIT_MS);
        QCOMPARE(task()->state(), QRLSSHTunnelTask::State::Error);
        // With the 50 ms delay of these tests a restart would normally be scheduled when the
        // client ends. Here the changed host key must prevent it.
        QVERIFY(!task()->restart_scheduled());
    }

    // Switched off, the box has no task; what the last one knew (its error, a changed host key)
    // still shows, and is where the next one starts. The old key can be forgotten meanwhile.
    void switching_off_drops_the_task_not_what_it_knew()
    {
        task()->restart();
        task()->child_process_did_write_to_stderr(QStringLiteral("Host key verification failed."));
        // Taken while the task still exists, as the measure for what the service reports once the
        // task is gone.
        const QRLTunnelStatus failed = tunnels()->status();
        QVERIFY(failed.host_key_changed);
        QCOMPARE(failed.error_message, QRLSSHTunnelTask::host_key_changed_message());

        tunnels()->set_enabled(false);
        QVERIFY(!task());
        // Only the two fields set here may differ from the earlier status. The comparison of the
        // whole struct thus also covers the error message and the host key flag.
        QRLTunnelStatus off = failed;
        off.enabled = false;
        off.state = QRLTunnelStatus::State::Disconnected;
        QCOMPARE(tunnels()->status(), off);
        tunnels()->set_enabled(true);
        QVERIFY(task());
        // The new task has read no output yet, so it can know of the changed key only from what
        // the service kept.
        QVERIFY(task()->host_key_changed());
        QCOMPARE(tunnels()->status().error_message, failed.error_message);

        tunnels()->set_enabled(false);
        // Created after switching off, so the signal it records comes from forget_host_key(),
        // which has to announce the change even with no task there.
        QSignalSpy changed(tunnels(), &QRLBoxTunnelsService::status_changed);
        tunnels()->forget_host_key();
        QVERIFY(!changed.isEmpty());
        QVERIFY(!tunnels()->status().host_key_changed);
        // The new task must start from the cleared flag, not from the one that the previous task
        // left behind.
        tunnels()->set_enabled(true);
        QVERIFY(!task()->host_key_changed());
    }

    // The error shows with its message from the first announcement on.
    void an_error_comes_with_its_message()
    {
        task()->restart();
        QStringList seen;
        connect(tunnels(), &QRLBoxTunnelsService::status_changed, this,
                [&] { seen << tunnels()->status().description(); });
        task()->child_process_did_write_to_stderr("Write failed: Broken pipe");
        // The lambda refers to the local list, while the service lives on until cleanup(). Without
        // this, a later status change would write to a list that no longer exists.
        tunnels()->disconnect(this);
        QVERIFY(!seen.isEmpty());
        // Each announcement is checked, not just the last. Setting the state before the message
        // would make the first one read as an error without its cause.
        for (const QString &line : std::as_const(seen))
            QCOMPARE(line, QStringLiteral("State: Error! Connection lost."));
    }

    // A client that cannot be started is an error the user hears of once, however often the
    // restart fails; once it runs again the error is gone.
    void a_client_that_cannot_start_says_so()
    {
        posted_bodies(); // those of earlier tests still on their way
        const QString launcher = m_dir.filePath(QStringLiteral("quarlo-ssh"));
        // With the launcher gone the process cannot be started at all, which is a different path
        // from a client that starts and then ends.
        QVERIFY(QFile::rename(launcher, launcher + ".away"));
        task()->restart();
        QTRY_COMPARE_WITH_TIMEOUT(task()->state(), QRLSSHTunnelTask::State::Error, WAIT_MS);
        QCOMPARE(task()->last_error_message(), QStringLiteral("Could not start ssh."));
        // Time for up to six attempts, 300 / 50. Each fails in the same way, yet a single
        // notification is expected.
        QTest::qWait(300); // several restarts, 50 ms apart
        const QStringList posted = posted_bodies();
        // Put back before the check below, because a failing QVERIFY2 returns at once and the
        // tests after this one need the launcher.
        QVERIFY(QFile::rename(launcher + ".away", launcher));
        QVERIFY2(posted == QStringList{"Port Forwarding Error: Could not start ssh."},
                 qPrintable(posted.join(" / ")));
        // Nobody calls restart() here: the task's own next attempt finds the launcher again, and
        // that start clears the message.
        QTRY_COMPARE_WITH_TIMEOUT(task()->state(), QRLSSHTunnelTask::State::Connecting, WAIT_MS);
        QVERIFY(task()->last_error_message().isEmpty());
        task()->kill();
    }

    // Unless told otherwise, a client that ended is started again 10 s later, not sooner:
    // a box that refuses at once is not hammered.
    void the_restart_waits_ten_seconds()
    {
        // Empty options bring back the default delay in place of the 50 ms from init(). The box is
        // made anew so that its task takes them.
        m_app.task_options = {};
        new_box();
        task()->restart();
        QTRY_VERIFY_WITH_TIMEOUT(pid() > 0, WAIT_MS);
        QCOMPARE(::kill(pid_t(pid()), SIGKILL), 0);
        // The wait ends once the restart is scheduled, so some of the delay may already have
        // passed, which the lower bound of 9000 ms allows for. The upper bound is 10 s plus 5 %,
        // 10500 ms.
        QTRY_VERIFY_WITH_TIMEOUT(task()->restart_scheduled(), WAIT_MS);
        // (A coarse timer may fire up to 5 % late.)
        QVERIFY2(task()->restart_due_in() > 9000ms && task()->restart_due_in() <= 10500ms,
                 qPrintable(QString::number(task()->restart_due_in().count())));
        // Ends the task so that the pending restart does not fire later.
        task()->kill();
    }

    void notifications_are_titled_with_the_box_name()
    {
        task()->restart();
        // Given as standard output here, unlike in the other tests: the session line counts on
        // either channel.
        task()->child_process_did_write_to_stdout(ENTERING);
        QTRY_COMPARE_WITH_TIMEOUT(m_notifications.summaries(), QStringList{"box 7"}, WAIT_MS);
    }

    void state_description_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("start");
        // Output handed to the task after the start; an empty text stands for none.
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("image");
        QTest::addRow("disabled") << false << false << ""
                                  << "State: Disabled"
                                  << "state-gray";
        QTest::addRow("disconnected") << true << false << ""
                                      << "State: Disconnected"
                                      << "state-gray";
        QTest::addRow("connecting") << true << true << ""
                                    << "State: Connecting..."
                                    << "state-yellow";
        QTest::addRow("connected") << true << true << ENTERING << "State: Connected"
                                   << "state-green";
        QTest::addRow("error") << true << true << "Write failed: Broken pipe"
                               << "State: Error! Connection lost."
                               << "state-red";
    }

    void state_description()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, start);
        QFETCH(QString, chunk);
        QFETCH(QString, description);
        QFETCH(QString, image);
        m_app.controller.set_connected(false, false); // the configuration runs no client itself
        // Comes before the start because task() is null while forwarding is off. The disabled row
        // therefore has start set to false and no chunk.
        tunnels()->set_enabled(enabled);
        if (start)
            task()->restart();
        if (!chunk.isEmpty())
            task()->child_process_did_write_to_stderr(chunk);
        QCOMPARE(tunnels()->status().description(), description);
        QCOMPARE(tunnels()->status().image(), image);
    }

    void state_description_follows_the_enabled_flag()
    {
        m_app.controller.set_connected(false, false);
        QStringList seen; // each text it changes to
        connect(tunnels(), &QRLBoxTunnelsService::status_changed, this, [&] {
            // The signal may come more than once for the same text, so only changes are noted.
            // What is tested is the sequence of texts a user sees, not the number of signals.
            if (seen.isEmpty() || seen.last() != tunnels()->status().description())
                seen << tunnels()->status().description();
        });
        tunnels()->set_enabled(false);
        tunnels()->set_enabled(true);
        tunnels()->set_enabled(false);
        // Ends the connection before the local list that the lambda fills goes out of scope.
        tunnels()->disconnect(this);
        QCOMPARE(seen, (QStringList{"State: Disabled", "State: Disconnected", "State: Disabled"}));
    }

    // The words quarloctl --json and the control interface give for the states: scripts read
    // them, so renaming an enum key must not change them unnoticed.
    void state_words_stay_the_same()
    {
        using Task = QRLSSHTunnelTask::State;
        using Forward = QRLSSHTunnel::State;
        const QStringList task_words{QRLSSHTunnelTask::state_name(Task::Disconnected),
                                     QRLSSHTunnelTask::state_name(Task::Connecting),
                                     QRLSSHTunnelTask::state_name(Task::Connected),
                                     QRLSSHTunnelTask::state_name(Task::Error)};
        QCOMPARE(task_words, (QStringList{"disconnected", "connecting", "connected", "error"}));
        const QStringList forward_words{QRLSSHTunnel::state_name(Forward::Inactive),
                                        QRLSSHTunnel::state_name(Forward::Listening),
                                        QRLSSHTunnel::state_name(Forward::Error)};
        QCOMPARE(forward_words, (QStringList{"inactive", "listening", "error"}));
    }

    void forwards_show_their_own_state()
    {
        // The pointers are kept so that the state of each forward can be read while the service
        // works with the same objects.
        const QList<QRLSSHTunnel *> forwards = make_tunnels({3000, 8080});
        tunnels()->set_local_tunnels(as_list(forwards));
        task()->restart();
        QCOMPARE(forwards.at(0)->state(), QRLSSHTunnel::State::Inactive);
        // The master's own "listening" lines (one per address) do not make a forward up: the
        // commands that add it do, once every address listens.
        task()->child_process_did_write_to_stderr(
            "debug1: Local forwarding listening on 127.0.0.1 port 3000.\r\n");
        QCOMPARE(forwards.at(0)->state(), QRLSSHTunnel::State::Inactive);
        task()->child_process_did_write_to_stderr(ENTERING + "\r\n");
        // The session line makes the task add the forwards with commands of their own, which take
        // time, so the state is waited for here and not checked at once.
        QTRY_COMPARE_WITH_TIMEOUT(forwards.at(0)->state(), QRLSSHTunnel::State::Listening, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(forwards.at(1)->state(), QRLSSHTunnel::State::Listening, WAIT_MS);

        // A connection through 8080 that the box refuses: that row shows it, the session lives.
        task()->child_process_did_write_to_stderr(
            "debug1: Connection to port 8080 forwarding to localhost port 8080 requested.\r\n"
            "debug1: channel 3: new direct-tcpip [direct-tcpip] (inactive timeout: 0)\r\n"
            "channel 3: open failed: connect failed: Connection refused\r\n");
        // The line with the failure names channel 3 but no port. The two lines before it tie that
        // channel to a connection through 8080, so the error belongs to this forward and the one
        // for 3000 keeps listening.
        QCOMPARE(forwards.at(1)->state(), QRLSSHTunnel::State::Error);
        QCOMPARE(forwards.at(1)->last_error_message(),
                 QStringLiteral("Nothing is listening on port 8080 in the box."));
        QCOMPARE(forwards.at(0)->state(), QRLSSHTunnel::State::Listening);
        QCOMPARE(task()->state(), QRLSSHTunnelTask::State::Connected);

        // The next connection through it clears the row.
        task()->child_process_did_write_to_stderr(
            "debug1: Connection to port 8080 forwarding to localhost port 8080 requested.\r\n");
        // Clearing happens at the request, before it is known whether the box accepts this
        // connection. If it is refused again, the error can come back.
        QCOMPARE(forwards.at(1)->state(), QRLSSHTunnel::State::Listening);

        task()->kill();
        // Without a client nothing listens any more, so both forwards have to be inactive as soon
        // as kill() returns.
        QCOMPARE(forwards.at(0)->state(), QRLSSHTunnel::State::Inactive);
        QCOMPARE(forwards.at(1)->state(), QRLSSHTunnel::State::Inactive);
    }

    void an_ended_client_is_started_again_after_the_delay()
    {
        // The launcher prints the session line at each start, so the restarted clients also reach
        // the connected state without help from the test.
        qputenv("FAKE_SSH_SAY", ENTERING.toUtf8());
        task()->restart();
        QTRY_COMPARE_WITH_TIMEOUT(task()->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);
        const qint64 first = pid();
        QTRY_VERIFY_WITH_TIMEOUT(!m_app.manager.tasks().isEmpty(), WAIT_MS);

        QList<QRLSSHTunnelTask::State> states;
        // Declared after the list and so destroyed before it: the connection is gone by the time
        // the list that the lambda writes to goes away.
        QObject listening; // ends the connection with this test
        connect(task(), &QRLSSHTunnelTask::state_changed, &listening,
                [&] { states << task()->state(); });
        ::kill(pid_t(first), SIGTERM);
        // All three conditions are needed. The pid is 0 between the two clients, an unchanged pid
        // is still the old client, and the state shows that the new one was heard.
        QTRY_VERIFY_WITH_TIMEOUT(pid() != 0 && pid() != first &&
                                     task()->state() == QRLSSHTunnelTask::State::Connected,
                                 WAIT_MS);
        // The first client had reported no error, so its end reads as a plain disconnect. The
        // second part shows the other case.
        QCOMPARE(states.first(), QRLSSHTunnelTask::State::Disconnected);

        // An error stays visible after the client's end, until the next start clears it.
        states.clear();
        task()->child_process_did_write_to_stderr("Write failed: Broken pipe");
        // The error line was handed over by the test, so the client itself is still running and
        // has to be ended separately.
        const qint64 second = pid();
        ::kill(pid_t(second), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(pid() != 0 && pid() != second &&
                                     task()->state() == QRLSSHTunnelTask::State::Connected,
                                 WAIT_MS);
        // error (the chunk), then the restart's disconnected and connecting: the end itself
        // left the error in place.
        QCOMPARE(states.mid(0, 3),
                 (QList<QRLSSHTunnelTask::State>{QRLSSHTunnelTask::State::Error,
                                                 QRLSSHTunnelTask::State::Disconnected,
                                                 QRLSSHTunnelTask::State::Connecting}));
        // The new client's start has cleared the message together with the error state.
        QVERIFY(task()->last_error_message().isEmpty());
    }

    void kill_and_stop_end_automatic_restarts_data()
    {
        QTest::addColumn<bool>("stop");
        QTest::addRow("kill") << false;
        QTest::addRow("stop") << true;
    }

    void kill_and_stop_end_automatic_restarts()
    {
        QFETCH(bool, stop);
        qputenv("FAKE_SSH_SAY", ENTERING.toUtf8());
        task()->restart();
        // A task once started wants to keep a client running. This is the flag that kill() and
        // stop() have to withdraw.
        QVERIFY(task()->should_restart());
        QTRY_COMPARE_WITH_TIMEOUT(task()->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);
        // stop() lets the client end in its own time, so the test waits for it. kill() drops the
        // client before it returns, so the same checks are made at once.
        if (stop) {
            task()->stop();
            QTRY_VERIFY_WITH_TIMEOUT(!task()->child_process(), WAIT_MS);
            QCOMPARE(task()->state(), QRLSSHTunnelTask::State::Disconnected);
        } else {
            task()->kill();
            QVERIFY(!task()->child_process());
            QCOMPARE(task()->state(), QRLSSHTunnelTask::State::Disconnected);
        }
        QVERIFY(!task()->should_restart());
        // A restart that the client's end might have scheduled must not remain, otherwise a client
        // would come back after the user ended it.
        QTRY_VERIFY_WITH_TIMEOUT(!task()->restart_scheduled(), WAIT_MS);
        QVERIFY(!task()->child_process());
    }

    void start_while_running_does_nothing()
    {
        task()->restart();
        const QRLChildProcess *child = task()->child_process();
        task()->start();
        // The same object, not just some client: start() must not replace one that is running,
        // neither while it is connecting nor, as checked next, once it is connected. Replacing is
        // what restart() does.
        QCOMPARE(task()->child_process(), child);
        task()->child_process_did_write_to_stderr(ENTERING);
        task()->start();
        QCOMPARE(task()->child_process(), child);
    }

    void wake_replaces_clients_at_once()
    {
        // With an hour between restarts, a new client within this test can come only from the wake
        // signal. The box is made again so that its task has this delay.
        m_app.task_options = {.restart_delay = 1h};
        new_box();
        qputenv("FAKE_SSH_SAY", ENTERING.toUtf8());
        task()->restart();
        QTRY_COMPARE_WITH_TIMEOUT(task()->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);
        QSignalSpy replaced(task(), &QRLTask::child_process_changed);
        Q_EMIT QRLWakeMonitor::instance()->resumed();
        // Read right after the signal without waiting, so the replacement has to happen inside the
        // emit itself.
        QCOMPARE(replaced.size(), 2); // the old client dropped, a new one made
        QVERIFY(task()->child_process());
        QCOMPARE(task()->state(), QRLSSHTunnelTask::State::Connecting);
        QTRY_COMPARE_WITH_TIMEOUT(task()->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);

        // A client that ended waits for its (here: hour-long) delay; a wake cuts it short.
        const qint64 ended = pid();
        ::kill(pid_t(ended), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(task()->restart_scheduled(), WAIT_MS);
        Q_EMIT QRLWakeMonitor::instance()->resumed();
        QVERIFY(task()->child_process());
        // The child object exists at once, but its process gets a pid only later. A pid other than
        // the ended one shows that a new client really started.
        QTRY_VERIFY_WITH_TIMEOUT(pid() != 0 && pid() != ended, WAIT_MS);

        // A killed task stays down.
        task()->kill();
        // kill() withdrew the wish to run, and a wake may only hurry a client that is still
        // wanted.
        Q_EMIT QRLWakeMonitor::instance()->resumed();
        QVERIFY(!task()->child_process());
    }

    void restarts_leave_nothing_behind()
    {
        // Warm up (threads of the notifier, the bus, the first reader thread's allocations).
        task()->restart();
        task()->kill();
        // The private bus's daemon is our child too.
        const qint64 bus = m_notifications.bus_pid();
        // The baseline is taken once the first client is completely gone. Its leftover descriptors
        // or threads would raise the numbers and could hide a leak.
        QTRY_COMPARE_WITH_TIMEOUT(TunnelFixture::child_processes(bus), 0, WAIT_MS);
        const int descriptors = ChildFixture::open_descriptors();
        const int threads = ChildFixture::threads();

        // Over so many rounds even one descriptor or thread lost per restart adds up to about
        // 1000, far from any chance variation.
        constexpr int RESTARTS = 1000;
        for (int i = 0; i < RESTARTS; ++i) {
            task()->restart();
            // Lets the events of replaced clients be handled along the way, as they would be in
            // the running app.
            QCoreApplication::processEvents();
        }
        QVERIFY(task()->child_process());
        task()->kill();
        // Threads and descriptors are released shortly after the kill, so the counts are retried,
        // but they have to return to exactly the values from before the loop.
        QTRY_COMPARE_WITH_TIMEOUT(ChildFixture::threads(), threads, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(ChildFixture::open_descriptors(), descriptors, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(TunnelFixture::child_processes(bus), 0, WAIT_MS);
        QVERIFY(m_app.manager.tasks().isEmpty());
    }
};

QRL_TEST_MAIN(TestSSHTunnelTask)
#include "tst_QRLSSHTunnelTask.moc"
