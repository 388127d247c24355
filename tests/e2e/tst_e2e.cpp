#include "QRLBoxEchoServer.h"
#include "QRLEndToEndFixture.h"
#include "QRLTestMain.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <csignal>
#include <pwd.h>
#include <sys/prctl.h>
#include <tuple>
#include <unistd.h>

// The real app as a person uses it (its test build, quarlo-automated), from an empty HOME, in a
// virtual X session with a tray host, against a dev service of its own and the session's real
// keyring: welcome, sign-in and tour, an SSH key made and registered from the window that offers
// it, the tray menu, a box started from the menu, port forwarding to a server in the box, file sync
// both ways, and sign-out leaving no child process, no keychain item and the welcome window. The
// app is driven through the test build's automation handle on the session bus (QUARLO_AUTOMATION,
// tests/e2e/app); every step waits for the state it expects.
//
// The steps build on each other: once one fails, the rest are skipped.

namespace {

const QString BOX = QStringLiteral("api"); // stopped in the default seed

} // namespace

class TestEndToEnd : public QRLEndToEndFixture
{
    Q_OBJECT

    std::unique_ptr<QProcess> m_box_server;
    bool m_broken = false;

private Q_SLOTS:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "trayer", "xdotool", "ssh", "ssh-keygen", "unison"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is needed (scripts/install-deps)")
                                     .arg(QLatin1String(tool))));
        if (!QDBusConnection::sessionBus().interface()->isServiceRegistered(
                QStringLiteral("org.freedesktop.secrets")))
            QSKIP("a Secret Service on the session bus is needed (scripts/test runs one)");

        QVERIFY2(m_xvfb.start(QStringLiteral("1280x800x24")), qPrintable(m_xvfb.error()));
        QVERIFY2(start_trayer(), "the tray host did not come up");
        // Long enough that a start can be told apart from the box list's next poll.
        m_service.box_start_delay = std::chrono::seconds(5);
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        const QString error = prepare_home();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(keychain_items(), 0);
        QVERIFY2(launch_app(), m_app.readAll().constData());
    }

    void init()
    {
        if (m_broken)
            QSKIP("an earlier step failed");
    }

    void cleanup()
    {
        if (!QTest::currentTestFailed())
            return;
        m_broken = true;
        qWarning().noquote() << "last state:" << QJsonDocument(m_last_state).toJson();
        qWarning().noquote() << "app output:" << m_app.readAll();
    }

    void cleanupTestCase()
    {
        stop_app();
        if (m_box_server) {
            m_box_server->kill();
            m_box_server->waitForFinished(WAIT_MS / 4);
        }
        if (m_trayer.state() != QProcess::NotRunning) {
            m_trayer.kill();
            m_trayer.waitForFinished(WAIT_MS / 4);
        }
        m_service.stop();
        m_xvfb.stop();
    }

    void sign_in_through_the_welcome_window()
    {
        QTRY_COMPARE_WITH_TIMEOUT(at({"welcome", "view"}).toString(), QStringLiteral("WelcomeView"),
                                  WAIT_MS);
        QVERIFY(!at({"welcome", "screen"}).toString().isEmpty());
        QVERIFY(at({"welcome", "width"}).toInt() > 0);
        QCOMPARE(at({"signed_in"}), QJsonValue(false));
        QVERIFY(state().value(QLatin1String("menu")).isUndefined());

        const QDir autostart(m_home + QStringLiteral("/.config/autostart"));
        QVERIFY2(autostart.entryList(QDir::Files).isEmpty(), "autostart before a sign-in");

        QVERIFY(act("press", QStringLiteral("haveAccountRadioButton")));
        QVERIFY(act("press", QStringLiteral("Continue")));
        QTRY_COMPARE_WITH_TIMEOUT(at({"welcome", "view"}).toString(), QStringLiteral("SignInView"),
                                  WAIT_MS);
        QVERIFY(act("fill", QStringLiteral("usernameLineEdit"), QStringLiteral("demo")));
        QVERIFY(act("fill", QStringLiteral("passwordLineEdit"), QStringLiteral("demo")));
        QVERIFY(act("press", QStringLiteral("Sign In")));

        QTRY_COMPARE_WITH_TIMEOUT(at({"welcome", "view"}).toString(),
                                  QStringLiteral("TourPartOneView"), WAIT_MS);
        QCOMPARE(at({"signed_in"}), QJsonValue(true));
        QTRY_COMPARE_WITH_TIMEOUT(keychain_items(), 1, WAIT_MS);
        // Signed in, a program of the build tree still registers no login item (the installed
        // one does: tests/package): the session would go on starting a build.
        QTest::qWait(200);
        QVERIFY2(autostart.entryList(QDir::Files).isEmpty(), "a build registered at login");
        QVERIFY(act("press", QStringLiteral("Continue")));
        QTRY_COMPARE_WITH_TIMEOUT(at({"welcome", "view"}).toString(),
                                  QStringLiteral("TourPartTwoView"), WAIT_MS);
        // The key window waits for the tour to end.
        QVERIFY(at({"key_pair_window"}).isUndefined());
        QVERIFY(act("press", QStringLiteral("Continue")));
        QTRY_COMPARE_WITH_TIMEOUT(at({"welcome", "view"}).toString(),
                                  QStringLiteral("TourPartThreeView"), WAIT_MS);
        QVERIFY(act("press", QStringLiteral("Finish")));
        QTRY_VERIFY_WITH_TIMEOUT(at({"welcome"}).isUndefined(), WAIT_MS);
    }

    // With no key in HOME the app offers one; a click makes it and registers it with the
    // service, and the window closes. The tunnels and file sync below log in with this key.
    void a_new_user_is_offered_a_key_and_registers_it()
    {
        QTRY_COMPARE_WITH_TIMEOUT(at({"key_pair_window", "view"}).toString(),
                                  QStringLiteral("generateKeypairView"), WAIT_MS);
        // In the middle of the screen (1280x800), whole.
        const QJsonObject shown = state().value(QLatin1String("key_pair_window")).toObject();
        const QRect frame(shown.value("x").toInt(), shown.value("y").toInt(),
                          shown.value("width").toInt(), shown.value("height").toInt());
        QVERIFY2(QRect(0, 0, 1280, 800).contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                        .arg(frame.x())
                                                                        .arg(frame.y())
                                                                        .arg(frame.width())
                                                                        .arg(frame.height())));
        QVERIFY(qAbs(frame.center().x() - 640) < 40);
        QVERIFY(act("press", QStringLiteral("Create and Register Key")));
        QTRY_VERIFY_WITH_TIMEOUT(at({"key_pair_window"}).isUndefined(), WAIT_MS);

        const QList<QByteArray> made =
            read_file(m_home + QStringLiteral("/.ssh/id_rsa.pub")).trimmed().split(' ');
        QVERIFY(made.size() >= 2);
        const QRLDevService::Reply keys =
            m_service.api("GET", QStringLiteral("/public_keys"), m_service.access_token());
        QCOMPARE(keys.status, 200);
        // The service lists it, by the MD5 fingerprint of the key's blob.
        const QByteArray fingerprint =
            QCryptographicHash::hash(QByteArray::fromBase64(made[1]), QCryptographicHash::Md5)
                .toHex(':');
        QVERIFY2(keys.body.contains(fingerprint), keys.body.constData());
    }

    void the_tray_menu_lists_the_boxes()
    {
        QTRY_VERIFY_WITH_TIMEOUT(at({"menu", "data", "menu"}).isArray(), WAIT_MS);
        // The panel is an XEmbed tray alone: the icon goes there once a StatusNotifierItem host
        // had its few seconds to appear.
        QTRY_COMPARE_WITH_TIMEOUT(at({"in_tray"}), QJsonValue(true), WAIT_MS);
        const QJsonObject now = state();
        for (const char *name : {"web", "api", "data"})
            QVERIFY2(pick(now, {"menu", name, "menu"}).isArray(), name);
        QCOMPARE(pick(now, {"menu", "api", "menu", "Start", "enabled"}), QJsonValue(true));
        QCOMPARE(pick(now, {"menu", "api", "menu", "Shut Down", "enabled"}), QJsonValue(false));
        QCOMPARE(pick(now, {"menu", "api", "menu", "Port Forwarding", "checked"}),
                 QJsonValue(false));
        // The key pair made at sign-in is registered: nothing more is offered.
        QVERIFY(pick(now, {"key_pair_window"}).isUndefined());

        // A click on the icon in the tray opens the menu (the icon is alone in the panel, which
        // is a few pixels wide while empty).
        QRect panel;
        QTRY_VERIFY_WITH_TIMEOUT((panel = tray_panel()).width() > 10, WAIT_MS);
        QVERIFY(!x_client(QStringLiteral("xdotool"),
                          {"mousemove", "--sync", QString::number(panel.center().x()),
                           QString::number(panel.center().y()), "click", "1"})
                     .isNull());
        QTRY_COMPARE_WITH_TIMEOUT(at({"menu_open"}), QJsonValue(true), WAIT_MS);
        // A picture of it beside the test, for whoever looks into a failure (not checked).
        if (!QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty())
            x_client(QStringLiteral("import"),
                     {"-window", "root", QDir::current().filePath("e2e-tray-menu.png")});
        QVERIFY(act("close_menu"));
        QTRY_COMPARE_WITH_TIMEOUT(at({"menu_open"}), QJsonValue(false), WAIT_MS);
    }

    void a_box_started_from_the_menu_follows_through_push()
    {
        const QJsonObject box = service_box(BOX);
        QCOMPARE(box.value(QLatin1String("state")).toString(), QStringLiteral("stopped"));
        const QString start_path = QStringLiteral("/api/v0/boxes/%1/start")
                                       .arg(box.value(QLatin1String("id")).toInteger());
        QVERIFY(m_service.clear_request_log());
        QVERIFY(act("trigger", QStringList{BOX, "Start"}));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonValue &request : m_service.request_log())
                    if (request[QLatin1String("path")].toString() == start_path)
                        return true;
                return false;
            }(),
            WAIT_MS);
        // From here on the box list cannot be fetched: the new state can only come by push.
        QVERIFY(m_service.fail_next_requests(1000000, 503, QStringLiteral("/api/v0/boxes")));
        QVERIFY2(service_box(BOX).value(QLatin1String("state")).toString() != "running",
                 "the box was running before the list was shut off");

        QTRY_COMPARE_WITH_TIMEOUT(at({"boxes", BOX, "state"}).toString(), QStringLiteral("running"),
                                  WAIT_MS);
        // The list again at once: a poll of the app's (every 30 s) that met the failing list
        // leaves it "not connected" until its next poll, which must then succeed; until then the
        // box's actions stay off and no tunnel starts.
        QVERIFY(m_service.fail_next_requests(0, 503, QStringLiteral("/api/v0/boxes")));
        QTRY_COMPARE_WITH_TIMEOUT(at({"menu", BOX, "menu", "Shut Down", "enabled"}),
                                  QJsonValue(true), WAIT_MS);
        const QJsonObject now = state();
        QCOMPARE(pick(now, {"menu", BOX, "menu", "Start", "enabled"}), QJsonValue(false));
        QCOMPARE(pick(now, {"push_connected"}), QJsonValue(true));
    }

    void port_forwarding_reaches_a_server_in_the_box()
    {
        if (!m_service.boxes_have_own_network())
            QSKIP("the boxes share this machine's network (the service is not root): a server "
                  "in the box would take the port the forward needs");
        // The box is a host of its own: its server and the forward take the same port number,
        // one in the box, one here.
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        const QJsonObject box = service_box(BOX);
        m_box_server = std::make_unique<QProcess>();
        m_box_server->setChildProcessModifier(end_with_parent);
        m_box_server->start(QStringLiteral("ssh"),
                            QRLBoxEchoServer::ssh_arguments(
                                m_home + "/.ssh/id_rsa", box.value(QLatin1String("port")).toInt(),
                                box_login(), {port}));
        QTRY_VERIFY_WITH_TIMEOUT(
            m_box_server->canReadLine() || m_box_server->state() == QProcess::NotRunning, WAIT_MS);
        QVERIFY2(m_box_server->readLine().trimmed() == QByteArray::number(port),
                 m_box_server->readAllStandardError().constData());

        QVERIFY(act("set_tunnels", BOX, QList<int>{port}));
        QVERIFY(act("trigger", QStringList{BOX, "Port Forwarding"}));
        QTRY_COMPARE_WITH_TIMEOUT(at({"boxes", BOX, "tunnels", "task"}).toString(),
                                  QStringLiteral("connected"), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(
            at({"boxes", BOX, "tunnels", "forwards"})[0][QLatin1String("state")].toString(),
            QStringLiteral("listening"), WAIT_MS);
        QCOMPARE(at({"menu", BOX, "menu", "Port Forwarding", "checked"}), QJsonValue(true));

        QCOMPARE(QRLBoxEchoServer::exchange(QHostAddress::LocalHost, port, "ping\n", 24,
                                            std::chrono::milliseconds(WAIT_MS)),
                 QByteArray("hello from the box\nping\n"));
    }

    // Open Shell starts the user's terminal running OpenSSH with the app's key and known-hosts
    // file; the shell in the box answers.
    void open_shell_logs_in_through_the_terminal()
    {
        QVERIFY(act("trigger", QStringList{BOX, "Open Shell"}));
        QTRY_VERIFY_WITH_TIMEOUT(read_file(m_home + "/terminal-output").contains("shell-of-"),
                                 WAIT_MS);
        QVERIFY2(
            read_file(m_home + "/terminal-output").contains("shell-of-" + box_login().toUtf8()),
            read_file(m_home + "/terminal-output").constData());
        const QList<QByteArray> arguments =
            read_file(m_home + "/terminal-arguments").trimmed().split('\n');
        QCOMPARE(arguments.value(0), QByteArray("-e"));
        QCOMPARE(arguments.value(1), QByteArray("ssh"));
        QVERIFY(arguments.contains((m_home + "/.ssh/id_rsa").toUtf8()));
        QVERIFY(
            arguments.contains("UserKnownHostsFile=" + (m_home + "/.ssh/known_hosts").toUtf8()));
    }

    // Started again from the desktop while it runs: the running app opens its menu, the new
    // process ends, and the forward and its client are untouched.
    void a_second_launch_shows_the_menu_and_leaves_the_first_alone()
    {
        auto client_pids = [&] {
            QList<qint64> pids;
            for (const QJsonValue &child : state().value(QLatin1String("children")).toArray())
                if (child[QLatin1String("name")].toString() == QLatin1String("quarlo-ssh"))
                    pids << child[QLatin1String("pid")].toInteger();
            return pids;
        };
        // The tunnel client and the watcher of the box's ports that runs over its connection.
        const QList<qint64> before = client_pids();
        QCOMPARE(before.size(), 2);
        QCOMPARE(at({"menu_open"}), QJsonValue(false));

        QProcess second;
        second.setProcessEnvironment(app_environment());
        second.setChildProcessModifier(end_with_parent);
        second.start(qEnvironmentVariable("QUARLO_BUILD_DIR") + QStringLiteral("/bin/quarlo"));
        QVERIFY(second.waitForFinished(WAIT_MS));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(at({"menu_open"}), QJsonValue(true), WAIT_MS);
        QVERIFY(act("close_menu"));

        QCOMPARE(client_pids(), before);
        QCOMPARE(at({"boxes", BOX, "tunnels", "task"}).toString(), QStringLiteral("connected"));
        QCOMPARE(m_app.state(), QProcess::Running);
    }

    void file_sync_carries_files_both_ways()
    {
        const QJsonObject box = service_box(BOX);
        QVERIFY(act("trigger", QStringList{BOX, "File Sync"}));
        // Waited for on one reading of the state: a run the watcher starts right after the
        // first makes the task leave "monitoring" for a moment, and QTRY reads it twice.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QJsonObject now = state();
                return pick(now, {"boxes", BOX, "file_sync", "task"}).toString() ==
                           QStringLiteral("monitoring") &&
                       pick(now, {"boxes", BOX, "file_sync", "synced"}) == QJsonValue(true);
            },
            WAIT_MS));
        const QString local = at({"boxes", BOX, "file_sync", "local_path"}).toString();
        QCOMPARE(local, m_home + "/Quarlo/" + BOX);
        QCOMPARE(at({"menu", BOX, "menu", "File Sync", "checked"}), QJsonValue(true));

        // Saved here: picked up by the folder watcher.
        QVERIFY(write_file(local + "/notes/from-desktop.txt", "written on the desktop\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(workspace(box) + "/notes/from-desktop.txt"),
                                  QByteArray("written on the desktop\n"), WAIT_MS);

        // Made on the box, as its user: fetched on "Sync Now".
        const QString remote = workspace(box) + "/from-box.txt";
        QVERIFY(write_file(remote, "written on the box\n"));
        if (::geteuid() == 0) {
            const passwd *pw = ::getpwnam("quarlo");
            QVERIFY(pw &&
                    ::chown(QFile::encodeName(remote).constData(), pw->pw_uid, pw->pw_gid) == 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(at({"menu", BOX, "menu", "Sync Now", "enabled"}).toBool(),
                                 WAIT_MS);
        QVERIFY(act("trigger", QStringList{BOX, "Sync Now"}));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(local + "/from-box.txt"),
                                  QByteArray("written on the box\n"), WAIT_MS);
    }

    // ~/.ssh/config gained one line on top, and OpenSSH's own tools reach the box by its alias.
    void ssh_tools_reach_the_box_by_its_alias()
    {
        const QString user_config = m_home + QStringLiteral("/.ssh/config");
        const QList<QByteArray> lines = read_file(user_config).split('\n');
        QVERIFY(lines.first().startsWith("# Quarlo"));
        QCOMPARE(lines.value(1), "Include " + managed_ssh_config().toUtf8());
        QCOMPARE(lines.size(), 3); // and nothing else: the file was not there before
        QTRY_VERIFY_WITH_TIMEOUT(read_file(managed_ssh_config()).contains("Host api.quarlo\n"),
                                 WAIT_MS);

        const QStringList options{QStringLiteral("-F"), user_config, QStringLiteral("-o"),
                                  QStringLiteral("BatchMode=yes")};
        QProcess ssh;
        ssh.start(QStringLiteral("ssh"), options + QStringList{"api.quarlo", "echo", "hello"});
        QVERIFY(ssh.waitForFinished(WAIT_MS));
        QCOMPARE(ssh.readAllStandardOutput(), QByteArray("hello\n"));

        // scp (over SFTP, its default), sftp and rsync copy into the workspace by the alias.
        const QString local = m_scratch.filePath(QStringLiteral("copied.txt"));
        QVERIFY(write_file(local, "copied by an SSH tool\n"));
        const QString ssh_command = QStringLiteral("ssh ") + options.join(QLatin1Char(' '));
        struct Tool
        {
            QString program;
            QStringList arguments;
            QByteArray input;
            QString copy;
        };
        const QList<Tool> tools{
            {"scp", options + QStringList{local, "api.quarlo:workspace/scp.txt"}, {}, "scp.txt"},
            {"sftp", options + QStringList{"-b", "-", "api.quarlo"},
             "put " + local.toUtf8() + " workspace/sftp.txt\n", "sftp.txt"},
            {"rsync",
             {"-a", "-e", ssh_command, local, "api.quarlo:workspace/rsync.txt"},
             {},
             "rsync.txt"},
        };
        for (const Tool &tool : tools) {
            QProcess process;
            process.start(tool.program, tool.arguments);
            process.write(tool.input);
            process.closeWriteChannel();
            QVERIFY(process.waitForFinished(WAIT_MS));
            QVERIFY2(process.exitCode() == 0,
                     qPrintable(tool.program + ": " + process.readAllStandardError()));
            QCOMPARE(read_file(workspace(service_box(BOX)) + "/" + tool.copy),
                     QByteArray("copied by an SSH tool\n"));
        }

        // An editor that opens remote files over SSH: vim's netrw edits a file in the box.
        QProcess vim;
        vim.start(QStringLiteral("vim"),
                  {"-N", "-u", "DEFAULTS", "-i", "NONE", "-n", "-es",
                   // Batch mode loads no plugins by itself.
                   "-c", "runtime plugin/netrwPlugin.vim", "-c",
                   "let g:netrw_scp_cmd = 'scp -q " + options.join(QLatin1Char(' ')) + "'", "-c",
                   "e scp://api.quarlo/workspace/scp.txt", "-c",
                   "call setline(1, 'written by an editor')", "-c", "w", "-c", "qa!"});
        QVERIFY(vim.waitForFinished(WAIT_MS));
        QVERIFY2(read_file(workspace(service_box(BOX)) + "/scp.txt") ==
                     QByteArray("written by an editor\n"),
                 (vim.readAllStandardOutput() + vim.readAllStandardError()).constData());
    }

    void quarloctl_reports_and_acts_on_the_boxes()
    {
        // Its help is the one the README shows.
        const CtlRun help = quarloctl({QStringLiteral("--help")});
        QCOMPARE(help.status, 0);
        QVERIFY(help.out.startsWith("Usage: quarloctl"));
        const QByteArray readme =
            read_file(qEnvironmentVariable("QUARLO_SOURCE_DIR") + "/README.md");
        QByteArray indented;
        for (const QByteArray &line : help.out.trimmed().split('\n'))
            indented += line.isEmpty() ? "\n" : "    " + line + '\n';
        QVERIFY2(readme.contains(indented), "README.md does not show quarloctl --help");

        // The file copied in above may be on its way here. Waited for on one reading: another
        // run may start right after, and QTRY reads the status twice.
        QJsonObject status;
        QVERIFY(QTest::qWaitFor(
            [&] {
                status = ctl_status();
                return pick(status, {"boxes", BOX, "sync", "state"}).toString() ==
                       QStringLiteral("monitoring");
            },
            WAIT_MS));
        QCOMPARE(status.value(QLatin1String("user")).toString(), QStringLiteral("demo"));
        QCOMPARE(status.value(QLatin1String("connected")), QJsonValue(true));
        QJsonObject api = pick(status, {"boxes", BOX}).toObject();
        QCOMPARE(api.value(QLatin1String("state")).toString(), QStringLiteral("running"));
        QCOMPARE(api.value(QLatin1String("alias")).toString(), QStringLiteral("api.quarlo"));
        QCOMPARE(pick(api, {"forwarding", "state"}).toString(), QStringLiteral("connected"));
        QCOMPARE(pick(api, {"forwarding", "ports"}).toArray().size(), 1);
        QVERIFY(!pick(api, {"sync", "last_sync"}).toString().isEmpty());
        const CtlRun table = quarloctl({QStringLiteral("status")});
        QCOMPARE(table.status, 0);
        QVERIFY2(table.out.startsWith("Signed in as demo, connected.\n"), table.out.constData());
        const auto row = [&](const QByteArray &name) {
            for (const QByteArray &line : table.out.split('\n'))
                if (line.startsWith(name + ' '))
                    return line.simplified();
            return QByteArray();
        };
        QVERIFY2(row("api").startsWith("api api.quarlo running connected: "),
                 table.out.constData());
        QVERIFY2(row("data").startsWith("data data.quarlo suspended off off never"),
                 table.out.constData());

        // What cannot be done says why, with its own exit status.
        const QList<std::tuple<QStringList, int, QByteArray>> refusals = {
            {{"start", "api"}, 6, "api cannot be started: it is running."},
            {{"sync", "data"}, 6, "data cannot sync: it is suspended."},
            {{"restart", "nosuch"}, 5, "No box \"nosuch\". Your boxes: web, api, data."},
            {{"forward", "api", "add", "70000"}, 2, "70000 is not a port"},
            {{"launch", "api"}, 2, "unknown command launch"},
            {{"sync", "api", "--restore"}, 6, "No deletions of api wait for an answer."},
            {{"sync", "api", "--later"}, 2, "sync takes one box, and --delete or --restore"},
        };
        for (const auto &[arguments, exit_status, message] : refusals) {
            const CtlRun run = quarloctl(arguments);
            QVERIFY2(run.status == exit_status && run.err.contains(message),
                     qPrintable(arguments.join(' ') + ": " + QString::number(run.status) + ' ' +
                                run.err));
        }

        // A forward added and removed from the terminal.
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHostIPv6, 0));
            port = probe.serverPort();
        }
        const QString port_text = QString::number(port);
        QCOMPARE(quarloctl({"forward", "api", "add", port_text}).status, 0);
        QCOMPARE(quarloctl({"forward", "api", "add", port_text}).status, 6);
        QTRY_VERIFY_WITH_TIMEOUT(
            pick(ctl_status(), {"boxes", BOX, "forwarding", "ports"}).toArray().contains(int(port)),
            WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(pick(ctl_status(), {"boxes", BOX, "forwarding", "state"}),
                                  QJsonValue(QStringLiteral("connected")), WAIT_MS);
        // "ports" lists it with its own state, as JSON too.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const CtlRun ports = quarloctl({"ports", "api", "--json"});
                const QJsonObject answer = QJsonDocument::fromJson(ports.out).object();
                for (const QJsonValue &forward : answer.value(QLatin1String("forwards")).toArray())
                    if (forward[QLatin1String("local_port")].toInt() == port)
                        return forward[QLatin1String("state")].toString() == "listening" &&
                               !forward[QLatin1String("detected")].toBool();
                return false;
            }(),
            WAIT_MS);
        const CtlRun ports_table = quarloctl({"ports", "api"});
        QCOMPARE(ports_table.status, 0);
        QVERIFY2(ports_table.out.contains("localhost:" + port_text.toUtf8() + "  added  listening"),
                 ports_table.out.constData());
        QCOMPARE(quarloctl({"forward", "api", "remove", port_text}).status, 0);
        QCOMPARE(pick(ctl_status(), {"boxes", BOX, "forwarding", "ports"}).toArray().size(), 1);

        // A file made on the box arrives on "quarloctl sync".
        const QString remote = workspace(service_box(BOX)) + "/from-box-ctl.txt";
        QVERIFY(write_file(remote, "synced from the terminal\n"));
        if (::geteuid() == 0) {
            const passwd *pw = ::getpwnam("quarlo");
            QVERIFY(pw &&
                    ::chown(QFile::encodeName(remote).constData(), pw->pw_uid, pw->pw_gid) == 0);
        }
        // With --wait it is here when quarloctl returns: "sync, then build".
        const CtlRun synced = quarloctl({"sync", "api.quarlo", "--wait"});
        QVERIFY2(synced.status == 0, synced.err.constData());
        QCOMPARE(read_file(m_home + "/Quarlo/api/from-box-ctl.txt"),
                 QByteArray("synced from the terminal\n"));

        // Deletions in the box that wait for the user: the status says why and lists them, and
        // "sync --restore" copies them back.
        const auto write_in_box = [&](const QString &relative, const QByteArray &content) {
            const QString path = workspace(service_box(BOX)) + "/" + relative;
            if (!write_file(path, content))
                return false;
            if (::geteuid() != 0)
                return true;
            const passwd *pw = ::getpwnam("quarlo");
            return pw && ::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0;
        };
        for (int i = 0; i < 60; ++i)
            QVERIFY(write_in_box(QStringLiteral("held-%1.txt").arg(i), "held\n"));
        QCOMPARE(quarloctl({"sync", "api"}).status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_home + "/Quarlo/api/held-59.txt"), WAIT_MS);
        // No run is under way that would see only some of the deletions.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return pick(ctl_status(), {"boxes", BOX, "sync", "state"}) ==
                       QJsonValue(QStringLiteral("monitoring"));
            },
            WAIT_MS));
        QTest::qWait(1000);
        for (int i = 0; i < 60; ++i)
            QVERIFY(
                QFile::remove(workspace(service_box(BOX)) + QStringLiteral("/held-%1.txt").arg(i)));
        QCOMPARE(quarloctl({"sync", "api"}).status, 0);
        // The status that says "waiting" is the one read: a later run (the box's watcher saw the
        // deletions too) is "syncing" while it looks at them again, without the list.
        QJsonObject waiting;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         waiting = pick(ctl_status(), {"boxes", BOX, "sync"}).toObject();
                         return waiting.value("state") == QJsonValue(QStringLiteral("waiting"));
                     },
                     WAIT_MS),
                 QJsonDocument(pick(ctl_status(), {"boxes", BOX, "sync"}).toObject()).toJson() +
                     (QFileInfo::exists(m_home + "/Quarlo/api/held-0.txt") ? " here" : " gone") +
                     (QFileInfo::exists(workspace(service_box(BOX)) + "/held-0.txt") ? " box"
                                                                                     : " nobox"));
        QVERIFY2(waiting.value("waiting_reason").toString().startsWith(
                     "The sync would delete 60 files on this computer"),
                 qPrintable(waiting.value("waiting_reason").toString()));
        QCOMPARE(pick(waiting, {"held", "here"}).toArray().size(), 60);
        QVERIFY(pick(waiting, {"held", "here"}).toArray().contains(QJsonValue("held-7.txt")));
        // (A run of other changes may be under way: the state is "syncing" meanwhile.)
        QVERIFY(QTest::qWaitFor(
            [&] {
                return quarloctl({"status"})
                    .out.contains("waiting: The sync would delete 60 files");
            },
            WAIT_MS));
        QCOMPARE(quarloctl({"sync", "api", "--restore"}).status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(workspace(service_box(BOX)) + "/held-59.txt"),
                                 WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(pick(ctl_status(), {"boxes", BOX, "sync", "state"}),
                                  QJsonValue(QStringLiteral("monitoring")), WAIT_MS);
        QVERIFY(pick(ctl_status(), {"boxes", BOX, "sync", "waiting_reason"}).isNull());

        // ssh as Open Shell runs it (here with the app's key and login, not the alias: HOME is
        // not the account's home, whose ~/.ssh/config OpenSSH reads), and a remote command.
        const CtlRun shell = quarloctl({"ssh", "api", "echo", "from", "quarloctl"});
        QVERIFY2(shell.status == 0, shell.err.constData());
        QCOMPARE(shell.out, QByteArray("from quarloctl\n"));

        // "open" without an editor that reads the SSH configuration (HOME is not the account's
        // home) runs $EDITOR in the box's workspace over ssh -t; without $EDITOR it says what
        // to connect an editor to.
        qunsetenv("VISUAL");
        qputenv("EDITOR", "ls -a");
        const CtlRun editor = quarloctl({"open", "api"});
        QVERIFY2(editor.status == 0 && editor.out.contains("from-box-ctl.txt\n"),
                 (editor.out + editor.err).constData());
        qunsetenv("EDITOR");
        const CtlRun none = quarloctl({"open", "api"});
        QVERIFY2(none.status == 6 && none.err.startsWith("quarloctl: no editor found to open api"),
                 none.err.constData());
    }

    void sign_out_leaves_nothing_behind()
    {
        const QJsonObject before = state();
        QList<qint64> children;
        QStringList names;
        for (const QJsonValue &child : before.value(QLatin1String("children")).toArray()) {
            children << child[QLatin1String("pid")].toInteger();
            names << child[QLatin1String("name")].toString();
        }
        QVERIFY2(names.contains("quarlo-ssh"), qPrintable(names.join(' ')));

        // Through the preferences window's Account pane, opened from the tray menu.
        QVERIFY(act("trigger", QStringList{QStringLiteral("Preferences…")}));
        QTRY_VERIFY_WITH_TIMEOUT(shown_window(QStringLiteral("Quarlo Preferences — General")),
                                 WAIT_MS);
        QVERIFY(act("press", QStringLiteral("Account")));
        QTRY_VERIFY_WITH_TIMEOUT(shown_window(QStringLiteral("Quarlo Preferences — Account")),
                                 WAIT_MS);
        QVERIFY(act("press", QStringLiteral("Sign Out")));
        QTRY_COMPARE_WITH_TIMEOUT(at({"welcome", "view"}).toString(), QStringLiteral("WelcomeView"),
                                  WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(at({"children"}), QJsonValue(QJsonArray()), WAIT_MS);
        const QJsonObject after = state();
        QCOMPARE(pick(after, {"signed_in"}), QJsonValue(false));
        QVERIFY(!shown_window(QStringLiteral("Quarlo Preferences — Account")));
        QVERIFY(pick(after, {"menu"}).isUndefined());
        QCOMPARE(pick(after, {"boxes"}), QJsonValue(QJsonArray()));
        // Processes the children started end with them (ssh under unison sees its input close).
        for (int i = 0; i < children.size(); ++i)
            QTRY_VERIFY2_WITH_TIMEOUT(
                !QFileInfo::exists(QStringLiteral("/proc/%1").arg(children.at(i))),
                qPrintable(names.at(i) + ' ' +
                           read_file(QStringLiteral("/proc/%1/stat").arg(children.at(i)))),
                WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(keychain_items(), 0, WAIT_MS);
        // The forward is closed with its client.
        QTcpSocket socket;
        socket.connectToHost(
            QHostAddress::LocalHost,
            quint16(pick(before, {"boxes", BOX, "tunnels", "forwards"})[0][QLatin1String("port")]
                        .toInt()));
        QVERIFY(!socket.waitForConnected(WAIT_MS / 4));
        QCOMPARE(m_app.state(), QProcess::Running);
    }

    // Signed out, the boxes leave the SSH configuration and quarloctl says so; with the app
    // gone, quarloctl says that.
    void quarloctl_after_sign_out_and_quit()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!read_file(managed_ssh_config()).contains("Host "), WAIT_MS);
        const CtlRun status = quarloctl({QStringLiteral("status")});
        QCOMPARE(status.status, 0);
        QCOMPARE(status.out, QByteArray("Not signed in.\n"));
        QCOMPARE(quarloctl({"start", "api"}).status, 4);

        stop_app();
        const CtlRun gone = quarloctl({QStringLiteral("status")});
        QCOMPARE(gone.status, 3);
        QCOMPARE(gone.err, QByteArray("quarloctl: Quarlo is not running.\n"));
        const CtlRun json = quarloctl({QStringLiteral("--json"), QStringLiteral("status")});
        QCOMPARE(json.status, 3);
        QCOMPARE(QJsonDocument::fromJson(json.out)["error"]["exit_status"].toInt(), 3);
    }
};

QRL_TEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
