#include "QRLEndToEndFixture.h"
#include "QRLNotificationService.h"
#include "QRLTestMain.h"

#include <QTcpServer>
#include <QTcpSocket>

// A developer's day with the real app, end to end: the app starts before the desktop's panel;
// sign-in and a key; a box started; a git project of a few thousand files here that reaches the
// box with its history, commits on both sides; a checkout of an older tag that deletes files and
// back; a dev server started in the box and reached through the automatic forward; saves every
// few seconds; the service failing once. Each step checks what the user sees: the tray menu, the
// notifications, quarloctl, the files on both sides.
//
// The steps build on each other: once one fails, the rest are skipped.

namespace {

const QString BOX = QStringLiteral("api"); // stopped in the default seed

// The project: MODULES folders of FILES files at the older tag, FEATURE more at the newer one.
constexpr int MODULES = 60;
constexpr int FILES = 50;
constexpr int FEATURE = 70;

// Reads one HTTP/1.1 response off a kept-alive connection; empty when none came whole.
QByteArray http_response(QTcpSocket &socket)
{
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < WAIT_MS) {
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end >= 0) {
            qsizetype length = 0;
            for (const QByteArray &line : data.left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (data.size() >= end + 4 + length)
                return data.left(end + 4 + length);
        }
        if (socket.state() != QAbstractSocket::ConnectedState && !socket.bytesAvailable())
            return {};
        socket.waitForReadyRead(1000);
        data += socket.readAll();
    }
    return {};
}

QByteArray http_get(QTcpSocket &socket, const QByteArray &path)
{
    socket.write("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return http_response(socket);
}

} // namespace

class TestDevelopersDay : public QRLEndToEndFixture
{
    Q_OBJECT

    QRLNotificationService m_notifications;
    bool m_broken = false;
    QString m_project; // the project here, in the synced folder
    QString m_box_project;
    quint16 m_server_port = 0; // the dev server's forward here
    QTcpSocket m_held;         // a connection to it kept open all day

    // git in the project here; its output, or "<failed>" and what it said.
    QByteArray git(const QStringList &arguments)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(m_project);
        process.start(QStringLiteral("git"),
                      QStringList{"-c", "user.name=Dev Here", "-c", "user.email=dev@here.test"} +
                          arguments);
        if (!process.waitForFinished(WAIT_MS) || process.exitCode() != 0)
            return "<failed> " + process.readAllStandardError();
        return process.readAllStandardOutput();
    }

    // A shell script run in the box as its user (over quarloctl ssh); its output or "<failed>".
    QByteArray in_box(const QString &script)
    {
        const CtlRun run = quarloctl({QStringLiteral("ssh"), BOX, script});
        return run.status == 0 ? run.out : "<failed> " + run.err;
    }

    QString sync_state() { return pick(ctl_status(), {"boxes", BOX, "sync", "state"}).toString(); }

    // Every quarlo-ssh child of the app.
    QList<qint64> ssh_clients()
    {
        QList<qint64> pids;
        for (const QJsonValue &child : state().value(QLatin1String("children")).toArray())
            if (child[QLatin1String("name")].toString() == QLatin1String("quarlo-ssh"))
                pids << child[QLatin1String("pid")].toInteger();
        return pids;
    }

    // The forward that follows the box's port, as quarloctl lists it.
    QJsonObject detected_forward(int box_port)
    {
        const CtlRun ports = quarloctl({"ports", BOX, "--json"});
        for (const QJsonValue &forward : QJsonDocument::fromJson(ports.out)["forwards"].toArray())
            if (forward["detected"].toBool() && forward["box_port"].toInt() == box_port)
                return forward.toObject();
        return {};
    }

    // Saves a file of the project here; true once the box has it.
    bool saved_and_in_box(const QString &relative, const QByteArray &content)
    {
        return write_file(m_project + '/' + relative, content) &&
               QTest::qWaitFor([&] { return read_file(m_box_project + '/' + relative) == content; },
                               WAIT_MS);
    }

private Q_SLOTS:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "trayer", "xdotool", "ssh", "unison", "git", "python3"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is needed (scripts/install-deps)")
                                     .arg(QLatin1String(tool))));
        if (!QDBusConnection::sessionBus().interface()->isServiceRegistered(
                QStringLiteral("org.freedesktop.secrets")))
            QSKIP("a Secret Service on the session bus is needed (scripts/test runs one)");
        QVERIFY2(m_notifications.start_on_session_bus(), qPrintable(m_notifications.error()));

        // No tray host yet: the panel starts later.
        QVERIFY2(m_xvfb.start(QStringLiteral("1280x800x24")), qPrintable(m_xvfb.error()));
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        if (!m_service.boxes_have_own_network())
            QSKIP("the boxes share this machine's network (the service is not root): a server "
                  "in the box would take the port its forward needs");
        const QString error = prepare_home();
        QVERIFY2(error.isEmpty(), qPrintable(error));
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
        qWarning().noquote() << "notifications:" << m_notifications.bodies();
        qWarning().noquote() << "app output:" << m_app.readAll();
    }

    void cleanupTestCase()
    {
        m_held.abort();
        // Signed out, the token leaves the session's keyring, which the next test shares.
        if (m_app.state() == QProcess::Running && act("sign_out"))
            QTest::qWaitFor([&] { return keychain_items() == 0; }, WAIT_MS / 4);
        stop_app();
        if (m_trayer.state() != QProcess::NotRunning) {
            m_trayer.kill();
            m_trayer.waitForFinished(WAIT_MS / 4);
        }
        m_service.stop();
        m_xvfb.stop();
    }

    void signing_in_before_the_panel_is_up()
    {
        QTRY_COMPARE_WITH_TIMEOUT(at({"welcome", "view"}).toString(), QStringLiteral("WelcomeView"),
                                  WAIT_MS);
        QVERIFY(act("press", QStringLiteral("haveAccountRadioButton")));
        QVERIFY(act("press", QStringLiteral("Continue")));
        QTRY_COMPARE_WITH_TIMEOUT(at({"welcome", "view"}).toString(), QStringLiteral("SignInView"),
                                  WAIT_MS);
        QVERIFY(act("fill", QStringLiteral("usernameLineEdit"), QStringLiteral("demo")));
        QVERIFY(act("fill", QStringLiteral("passwordLineEdit"), QStringLiteral("demo")));
        QVERIFY(act("press", QStringLiteral("Sign In")));
        for (const char *view : {"TourPartOneView", "TourPartTwoView", "TourPartThreeView"}) {
            QTRY_COMPARE_WITH_TIMEOUT(at({"welcome", "view"}).toString(), QLatin1String(view),
                                      WAIT_MS);
            const bool last = view == QLatin1String("TourPartThreeView");
            QVERIFY(act("press", QString::fromLatin1(last ? "Finish" : "Continue")));
        }
        QTRY_COMPARE_WITH_TIMEOUT(at({"key_pair_window", "view"}).toString(),
                                  QStringLiteral("generateKeypairView"), WAIT_MS);
        QVERIFY(act("press", QStringLiteral("Create and Register Key")));
        QTRY_VERIFY_WITH_TIMEOUT(at({"key_pair_window"}).isUndefined(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!at({"menu", BOX}).isUndefined(), WAIT_MS);
        QCOMPARE(at({"in_tray"}), QJsonValue(false));
    }

    // The panel comes after the app: the icon appears in it, and a click opens the menu.
    void the_icon_appears_when_the_panel_starts_late()
    {
        QVERIFY2(start_trayer(), "the tray host did not come up");
        QTRY_COMPARE_WITH_TIMEOUT(at({"in_tray"}), QJsonValue(true), WAIT_MS);
        QRect panel;
        QTRY_VERIFY_WITH_TIMEOUT((panel = tray_panel()).width() > 10, WAIT_MS);
        QVERIFY(!x_client(QStringLiteral("xdotool"),
                          {"mousemove", "--sync", QString::number(panel.center().x()),
                           QString::number(panel.center().y()), "click", "1"})
                     .isNull());
        QTRY_COMPARE_WITH_TIMEOUT(at({"menu_open"}), QJsonValue(true), WAIT_MS);
        QVERIFY(act("close_menu"));
        QTRY_COMPARE_WITH_TIMEOUT(at({"menu_open"}), QJsonValue(false), WAIT_MS);
    }

    // A project of a few thousand files with two tags, here; the box gets the files and the
    // repository with the same history once sync is on.
    void a_git_project_here_reaches_the_box_with_its_history()
    {
        QVERIFY(act("trigger", QStringList{BOX, "Start"}));
        QTRY_COMPARE_WITH_TIMEOUT(at({"boxes", BOX, "state"}).toString(), QStringLiteral("running"),
                                  WAIT_MS);
        m_project = m_home + "/Quarlo/" + BOX + "/project";
        m_box_project = workspace(service_box(BOX)) + "/project";
        for (int m = 0; m < MODULES; ++m)
            for (int f = 0; f < FILES; ++f)
                QVERIFY(write_file(QStringLiteral("%1/src/m%2/f%3.c").arg(m_project).arg(m).arg(f),
                                   QStringLiteral("int m%1_f%2;\n").arg(m).arg(f).toUtf8()));
        QCOMPARE(git({"init", "-q", "-b", "main"}), QByteArray());
        QCOMPARE(git({"add", "-A"}), QByteArray());
        QCOMPARE(git({"commit", "-qm", "First release"}), QByteArray());
        QCOMPARE(git({"tag", "v1"}), QByteArray());
        for (int f = 0; f < FEATURE; ++f)
            QVERIFY(write_file(QStringLiteral("%1/src/feature/g%2.c").arg(m_project).arg(f),
                               QStringLiteral("int g%1;\n").arg(f).toUtf8()));
        QCOMPARE(git({"add", "-A"}), QByteArray());
        QCOMPARE(git({"commit", "-qm", "A feature"}), QByteArray());
        QCOMPARE(git({"tag", "v2"}), QByteArray());
        const QByteArray head = git({"rev-parse", "HEAD"}).trimmed();

        QVERIFY(act("trigger", QStringList{BOX, "File Sync"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_box_project + "/src/feature/g69.c"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_box_project + "/src/m59/f49.c"), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(in_box("git -C workspace/project rev-parse HEAD").trimmed(), head,
                                  WAIT_MS);
        QCOMPARE(in_box("git -C workspace/project status --porcelain"), QByteArray());
        QTRY_COMPARE_WITH_TIMEOUT(sync_state(), QStringLiteral("monitoring"), WAIT_MS);
        QCOMPARE(at({"menu", BOX, "menu", "File Sync", "checked"}), QJsonValue(true));
    }

    // A commit on each side arrives on the other as the other side's branch.
    void commits_on_both_sides_travel()
    {
        QVERIFY(write_file(m_project + "/README", "Made here\n"));
        QCOMPARE(git({"add", "README"}), QByteArray());
        QCOMPARE(git({"commit", "-qm", "A readme"}), QByteArray());
        const QByteArray here = git({"rev-parse", "HEAD"}).trimmed();
        QTRY_COMPARE_WITH_TIMEOUT(
            in_box("git -C workspace/project rev-parse local/main 2>/dev/null").trimmed(), here,
            WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box_project + "/README"), QByteArray("Made here\n"),
                                  WAIT_MS);

        const QByteArray there =
            in_box("cd workspace/project && git reset -q local/main && "
                   "test -z \"$(git status --porcelain)\" && "
                   "echo 'Made in the box' > NOTES && git add NOTES && "
                   "git -c user.name='Dev Box' -c user.email=dev@box.test commit -qm 'Notes' && "
                   "git rev-parse HEAD")
                .trimmed();
        QVERIFY2(!there.startsWith("<failed>"), there.constData());
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_project + "/NOTES"), QByteArray("Made in the box\n"),
                                  WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(git({"rev-parse", "box/main"}).trimmed(), there, WAIT_MS);
        // The files came with the sync, so taking the box's commit moves the branch only (a
        // merge would refuse: git sees NOTES as an untracked file in the way).
        QCOMPARE(git({"reset", "-q", "box/main"}), QByteArray());
        QCOMPARE(git({"status", "--porcelain"}), QByteArray());
    }

    // Back to the older tag and forward again: the feature's files leave the box and come back,
    // the sync never stops to ask, and what it deleted in the box is kept there.
    void a_checkout_of_an_older_tag_and_back()
    {
        QCOMPARE(git({"checkout", "-q", "v1"}), QByteArray());
        QVERIFY(!QFileInfo::exists(m_project + "/src/feature"));
        bool asked = false;
        QVERIFY(QTest::qWaitFor(
            [&] {
                asked = asked || sync_state() == QLatin1String("waiting");
                return asked || !QFileInfo::exists(m_box_project + "/src/feature/g0.c");
            },
            WAIT_MS));
        QVERIFY2(
            !asked,
            qPrintable(pick(ctl_status(), {"boxes", BOX, "sync", "waiting_reason"}).toString()));
        QTRY_COMPARE_WITH_TIMEOUT(QDir(m_box_project + "/src/feature").entryList(QDir::Files),
                                  QStringList(), WAIT_MS);
        QVERIFY(QFileInfo::exists(m_box_project + "/src/m59/f49.c"));
        const CtlRun kept = quarloctl({"kept", BOX});
        QVERIFY2(kept.status == 0 && kept.out.contains("project/src/feature/g7.c"),
                 (kept.out + kept.err).constData());

        QCOMPARE(git({"checkout", "-q", "main"}), QByteArray());
        QTRY_COMPARE_WITH_TIMEOUT(
            QDir(m_box_project + "/src/feature").entryList(QDir::Files).size(), FEATURE, WAIT_MS);
        QCOMPARE(read_file(m_box_project + "/src/feature/g7.c"), QByteArray("int g7;\n"));
        QTRY_COMPARE_WITH_TIMEOUT(sync_state(), QStringLiteral("monitoring"), WAIT_MS);
    }

    // A dev server started in the box is forwarded by itself, on its own port number here, and
    // one connection to it is kept open for the rest of the day.
    void a_dev_server_in_the_box_is_forwarded_by_itself()
    {
        QVERIFY(act("trigger", QStringList{BOX, "Port Forwarding"}));
        QTRY_COMPARE_WITH_TIMEOUT(at({"boxes", BOX, "tunnels", "task"}).toString(),
                                  QStringLiteral("connected"), WAIT_MS);
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            m_server_port = probe.serverPort();
        }
        const QByteArray started =
            in_box(QStringLiteral("cd workspace && (setsid python3 -m http.server %1 "
                                  "--protocol HTTP/1.1 >/dev/null 2>&1 </dev/null &) && echo ok")
                       .arg(m_server_port));
        QCOMPARE(started, QByteArray("ok\n"));
        QTRY_COMPARE_WITH_TIMEOUT(detected_forward(m_server_port)["state"].toString(),
                                  QStringLiteral("listening"), WAIT_MS);
        QCOMPARE(detected_forward(m_server_port)["local_port"].toInt(), int(m_server_port));
        QTRY_VERIFY_WITH_TIMEOUT(
            m_notifications.bodies().contains(
                QStringLiteral("Port %1 in the box is at http://localhost:%1").arg(m_server_port)),
            WAIT_MS);

        m_held.connectToHost(QHostAddress::LocalHost, m_server_port);
        QVERIFY(m_held.waitForConnected(WAIT_MS));
        const QByteArray listing = http_get(m_held, "/project/");
        QVERIFY2(listing.startsWith("HTTP/1.1 200") && listing.contains("README"),
                 listing.constData());
    }

    // A save every few seconds: each is in the box before the next, and the desktop shows no
    // notification per save.
    void saves_every_few_seconds_reach_the_box_quietly()
    {
        const qsizetype before = m_notifications.notifications().size();
        constexpr int SAVES = 8;
        for (int i = 0; i < SAVES; ++i) {
            QVERIFY2(saved_and_in_box("src/m0/f0.c",
                                      QByteArray("int m0_f0 = ") + QByteArray::number(i) + ";\n"),
                     qPrintable(QStringLiteral("save %1").arg(i)));
            QTest::qWait(2000); // the developer types on
        }
        const QStringList during = m_notifications.bodies().mid(before);
        QVERIFY2(during.size() <= 2, qPrintable(during.join(" | ")));
        qInfo().noquote() << during.size() << "notifications during" << SAVES << "saves";

        // Then a commit of what is saved: it changes no file of the folder, and still reaches
        // the box.
        QCOMPARE(git({"commit", "-qam", "Saved work"}), QByteArray());
        const QByteArray head = git({"rev-parse", "HEAD"}).trimmed();
        QTRY_COMPARE_WITH_TIMEOUT(
            in_box("git -C workspace/project rev-parse local/main 2>/dev/null").trimmed(), head,
            WAIT_MS);
    }

    // The service fails once (a 500 on the box list, the push channel dropped): no forward
    // drops, the open connection goes on answering, and sync goes on.
    void a_service_failure_drops_nothing()
    {
        const QList<qint64> clients = ssh_clients();
        const QStringList shown = m_notifications.bodies_on_screen();
        QVERIFY(!clients.isEmpty());
        QVERIFY(m_service.clear_request_log());
        QVERIFY(m_service.fail_next_requests(1, 500, QStringLiteral("/api/v0/boxes")));
        QVERIFY(m_service.drop_push_connections());
        // The failed list, then one that came through.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                bool failed = false;
                for (const QJsonValue &request : m_service.request_log()) {
                    if (!request["path"].toString().startsWith("/api/v0/boxes"))
                        continue;
                    if (request["status"].toInt() == 500)
                        failed = true;
                    else if (failed && request["status"].toInt() == 200)
                        return true;
                }
                return false;
            }(),
            WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(at({"push_connected"}), QJsonValue(true), WAIT_MS);
        // A failure that cleared by itself leaves nothing new on the screen.
        QCOMPARE(m_notifications.bodies_on_screen(), shown);

        QCOMPARE(at({"boxes", BOX, "tunnels", "task"}).toString(), QStringLiteral("connected"));
        QCOMPARE(detected_forward(m_server_port)["state"].toString(), QStringLiteral("listening"));
        for (const qint64 pid : clients)
            QVERIFY2(ssh_clients().contains(pid), "an SSH client of the app ended");
        const QByteArray again = http_get(m_held, "/project/README");
        QVERIFY2(again.startsWith("HTTP/1.1 200") && again.endsWith("Made here\n"),
                 again.constData());
        QVERIFY(saved_and_in_box("src/m1/f1.c", "int m1_f1 = 1;\n"));
        QCOMPARE(pick(ctl_status(), {"connected"}), QJsonValue(true));
        const QJsonObject now = state();
        QCOMPARE(pick(now, {"menu", BOX, "menu", "Port Forwarding", "checked"}), QJsonValue(true));
        QCOMPARE(pick(now, {"menu", BOX, "menu", "File Sync", "checked"}), QJsonValue(true));
        QCOMPARE(pick(now, {"menu", BOX, "menu", "Shut Down", "enabled"}), QJsonValue(true));
        qInfo().noquote() << "the day's notifications:" << m_notifications.bodies().join(" | ");
    }
};

QRL_TEST_MAIN(TestDevelopersDay)
#include "tst_e2e_day.moc"
