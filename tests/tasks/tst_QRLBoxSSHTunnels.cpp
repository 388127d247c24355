#include "QRLBoxEchoServer.h"
#include "QRLDevService.h"
#include "QRLMixPanel.h"
#include "QRLNotificationService.h"
#include "QRLPreferences.h"
#include "QRLSSHTunnel.h"
#include "QRLSettings.h"
#include "QRLSettledRule.h"
#include "QRLTestMain.h"
#include "TunnelFixture.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <pwd.h>
#include <unistd.h>

// The per-box tunnel configuration: what it stores, when it runs the client, and, with the real
// quarlo-ssh against the dev service's boxes (real sshd on loopback), forwards that carry bytes,
// come back after the box's server crashed, and report a busy local port.

using TunnelFixture::WAIT_MS;

namespace {

// Listening on port 0 lets the system choose a port. The probe closes when the function returns,
// so the number can be bound again, but nothing reserves it: two calls may return the same one.
quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// What arrives on a connection to the local port within the wait, after sending `send`.
QByteArray exchange(quint16 port, const QByteArray &send, int expected_size)
{
    return QRLBoxEchoServer::exchange(QHostAddress::LocalHost, port, send, expected_size,
                                      std::chrono::milliseconds(WAIT_MS));
}

} // namespace

class TestBoxSSHTunnels : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QRLNotificationService m_notifications;
    TunnelFixture::App m_app;
    QRLDevService m_service;
    QString m_login;
    std::vector<std::unique_ptr<QProcess>> m_box_servers;

    // Starts an echo server in box 1 on the ports (over ssh as the box's user); it runs until
    // the test case ends.
    bool start_box_server(const QList<quint16> &ports, const QString &command = {})
    {
        const QJsonObject box_json = m_service.box(1);
        auto server = std::make_unique<QProcess>();
        QStringList arguments = QRLBoxEchoServer::ssh_arguments(
            m_app.key_pair->private_key_path(), box_json["port"].toInt(), m_login, ports);
        if (!command.isEmpty())
            arguments.last() = command;
        server->start(QStringLiteral("ssh"), arguments);
        if (!QTest::qWaitFor(
                [&] { return server->canReadLine() || server->state() == QProcess::NotRunning; },
                WAIT_MS))
            return false;
        QStringList expected;
        for (quint16 port : ports)
            expected << QString::number(port);
        const bool started = server->readLine().trimmed() == expected.join(' ').toUtf8();
        m_box_servers.push_back(std::move(server));
        return started;
    }

    void use_fake_launcher() { QVERIFY(TunnelFixture::install_fake_launcher(m_dir.path())); }
    // The fake launcher overwrites QUARLO_LIBEXEC_DIR for the whole process, so the real folder is
    // taken from a second variable that the tests leave alone. This makes the two kinds of test
    // independent of their order.
    void use_real_launcher()
    {
        qputenv("QUARLO_LIBEXEC_DIR", qgetenv("QUARLO_REAL_LIBEXEC_DIR"));
        QVERIFY(QFileInfo(QRLBoxSSH_path()).isExecutable());
    }
    static QString QRLBoxSSH_path()
    {
        return qEnvironmentVariable("QUARLO_LIBEXEC_DIR") + QStringLiteral("/quarlo-ssh");
    }

    QString store_key(qint64 box_id, QRLPreferences::BoxKey which) const
    {
        return QRLPreferences::box_key(which, 12, box_id);
    }

    // The service's box 1 ("web", running) as the app knows it.
    std::unique_ptr<QRLBox> service_box()
    {
        QJsonObject attributes = m_service.box(1);
        return std::make_unique<QRLBox>(attributes);
    }

    // Gives the records of one event in the order the service lists them. It asks the service anew
    // at each call, so it can be polled inside a QTRY macro.
    QJsonArray analytics(const QString &event)
    {
        QJsonArray found;
        for (const QJsonValue &record : m_service.analytics_events())
            if (record[QLatin1String("event")].toString() == event)
                found.append(record);
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_notifications.start(), qPrintable(m_notifications.error()));
        TunnelFixture::install_store(m_dir.path());
        m_app.notifier_object = std::make_unique<QRLNotifier>();
        qrl_install_app(&m_app);
        m_app.user.update_attributes(
            QJsonObject{{"username", "demo"}, {"email", "demo@example.com"}});
        if (QStandardPaths::findExecutable(QStringLiteral("ssh")).isEmpty() ||
            !QFileInfo(QStringLiteral("/usr/sbin/sshd")).isExecutable())
            QSKIP("ssh and sshd are needed (scripts/install-deps)");

        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        // The boxes log in the service's own user unless it runs as root.
        m_login = ::geteuid() == 0 ? QStringLiteral("quarlo")
                                   : QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
        QRLSettingsRecord settings;
        settings.box_user = m_login;
        settings.mixpanel_host = m_service.host();
        settings.host = m_service.host();
        qrl_install_settings(settings);
        QRLMixPanel::set_token(QRLDevService::analytics_token);
        QRLMixPanel::set_current_user(&m_app.user);

        // The app's key pair, registered with the service (which puts it into the boxes).
        m_app.key_pair = std::make_unique<QRLSSHKeyPair>();
        const QString public_key = m_app.key_pair->generate();
        QVERIFY(!public_key.isEmpty());
        m_app.key_pair->find_keys();
        m_app.task_options.ports = {.interval = std::chrono::milliseconds(200),
                                    .grace = std::chrono::milliseconds(600),
                                    .retry_delay = std::chrono::milliseconds(200)};
        const QString token = m_service.access_token();
        QVERIFY(!token.isEmpty());
        const QRLDevService::Reply added = m_service.api("POST", QStringLiteral("/public_keys"),
                                                         token, {{"public_key[key]", public_key}});
        QCOMPARE(added.status, 201);
    }

    void cleanupTestCase()
    {
        for (const std::unique_ptr<QProcess> &server : m_box_servers) {
            server->kill();
            server->waitForFinished(5000);
        }
        qrl_install_app(nullptr);
    }

    // Undoes what an earlier test may have left, even one that failed halfway: the app may be
    // disconnected, and old notifications would break the comparisons with the whole list of
    // bodies.
    void init()
    {
        m_app.controller.set_connected(true);
        m_notifications.clear();
    }

    // A killed client ends asynchronously. Waiting until the manager holds no task keeps the
    // processes of one test out of the next.
    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(m_app.manager.tasks().size(), 0, WAIT_MS); }

    // Thousands of boxes must not fill the preferences with their untouched defaults.
    void first_construction_stores_nothing()
    {
        use_fake_launcher();
        QRLBox box(TunnelFixture::box_attributes(345));
        QCOMPARE(qrl_store()->read(store_key(345, QRLPreferences::TunnelsEnabled)), QVariant());
        QCOMPARE(qrl_store()->read(store_key(345, QRLPreferences::LocalTunnels)), QVariant());
        // Off, the box has no tunnel task at all.
        QVERIFY(!TunnelFixture::tunnels_of(box)->ssh_tunnel_task());
    }

    void stored_tunnels_are_read_and_written_back_whole()
    {
        use_fake_launcher();
        qrl_store()->write(store_key(346, QRLPreferences::LocalTunnels),
                           QVariantList{QVariantMap{{"origin_port", 3000}}});
        QRLBox box(TunnelFixture::box_attributes(346));
        const QList<QRLSSHTunnel *> tunnels = TunnelFixture::tunnels_of(box)->tunnels();
        QCOMPARE(tunnels.size(), 1);
        QCOMPARE(tunnels.at(0)->origin_port().toInt(), 3000);
        QCOMPARE(tunnels.at(0)->destination_host(), QStringLiteral("localhost"));
        QCOMPARE(tunnels.at(0)->destination_port().toInt(), 3000);
        const QVariantList stored =
            qrl_store()->read(store_key(346, QRLPreferences::LocalTunnels)).toList();
        QCOMPARE(stored.size(), 1);
        const QVariantMap record = stored.at(0).toMap();
        QCOMPARE(record.value("origin_port").toInt(), 3000);
        QCOMPARE(record.value("destination_host").toString(), QStringLiteral("localhost"));
        QCOMPARE(record.value("destination_port").toInt(), 3000);
    }

    void the_client_runs_only_while_enabled_running_and_connected()
    {
        use_fake_launcher();
        QRLBox box(TunnelFixture::box_attributes(347));
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(box);
        // The task is there while forwarding is on, and only then.
        const auto task = [tunnels] { return tunnels->ssh_tunnel_task(); };
        const auto runs = [task] { return task() && task()->child_process() != nullptr; };

        struct Step
        {
            const char *what;
            std::function<void()> change;
            bool runs;
            bool same_client = false; // a client running before runs on, not replaced
        };
        QRLConnectionHold *hold = m_app.controller.connection_hold();
        const QList<Step> steps{
            {"enabled", [&] { tunnels->set_enabled(true); }, true},
            {"disabled", [&] { tunnels->set_enabled(false); }, false},
            {"enabled again", [&] { tunnels->set_enabled(true); }, true},
            {"box stopped", [&] { box.set_state(QRLBox::STATE_STOPPED); }, false},
            {"box running", [&] { box.set_state(QRLBox::STATE_RUNNING); }, true},
            // A blip of the service is ridden out.
            {"service not reachable", [&] { m_app.controller.set_connected(false); }, true, true},
            {"service back", [&] { m_app.controller.set_connected(true); }, true, true},
            {"signed out", [&] { m_app.controller.set_connected(false, false); }, false},
            {"box stopped meanwhile", [&] { box.set_state(QRLBox::STATE_STOPPED); }, false},
            {"signed in", [&] { m_app.controller.set_connected(true); }, false},
            {"box running", [&] { box.set_state(QRLBox::STATE_RUNNING); }, true},
            {"service away for longer than the grace",
             [&] {
                 hold->set_grace(std::chrono::milliseconds(100));
                 m_app.controller.set_connected(false);
                 QTest::qWait(400);
             },
             false},
            {"service back after the outage", [&] { m_app.controller.set_connected(true); }, true},
            {"box removed", [&] { box.set_state(QRLBox::STATE_REMOVED); }, false},
        };
        for (const Step &step : steps) {
            const auto pid = [task] {
                return task() && task()->child_process() ? task()->child_process()->pid() : 0;
            };
            const qint64 client = pid();
            step.change();
            // A stop is immediate; a start comes once the change has settled.
            if (!step.runs)
                QVERIFY2(!runs(), step.what);
            QTRY_VERIFY2(runs() == step.runs, step.what);
            QVERIFY2((task() != nullptr) == tunnels->enabled(), step.what);
            QCOMPARE(tunnels->status().state, step.runs ? QRLTunnelStatus::State::Connecting
                                                        : QRLTunnelStatus::State::Disconnected);
            if (step.same_client) {
                QTest::qWait(3 * QRLSettledRule::SETTLE.count()); // a restart would have come
                QVERIFY2(client && pid() == client, step.what);
            }
        }
        hold->set_grace(QRLConnectionHold::OUTAGE_GRACE);
        QCOMPARE(qrl_store()->read(store_key(347, QRLPreferences::TunnelsEnabled)), QVariant(true));
    }

    // Edits are saved at once, and a running client takes them forward by forward: it is never
    // replaced for them (that would cut the connections of the other forwards).
    void tunnel_edits_are_saved_and_keep_the_client()
    {
        use_fake_launcher();
        QRLBox box(TunnelFixture::box_attributes(348));
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(box);
        tunnels->set_enabled(true);
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        QTRY_VERIFY(task->child_process());
        const auto stored_ports = [&] {
            QList<int> ports;
            for (const QVariant &record :
                 qrl_store()->read(store_key(348, QRLPreferences::LocalTunnels)).toList())
                ports << record.toMap().value("origin_port").toInt();
            return ports;
        };
        QSignalSpy replaced(task, &QRLTask::child_process_changed);

        auto *first = new QRLSSHTunnel(3000);
        tunnels->insert_tunnel(0, first);
        QCOMPARE(stored_ports(), QList<int>{3000});
        tunnels->insert_tunnel(1, new QRLSSHTunnel(8080));
        QCOMPARE(stored_ports(), (QList<int>{3000, 8080}));
        first->set_origin_port(4000);
        QCOMPARE(stored_ports(), (QList<int>{4000, 8080}));

        auto *replacement = new QRLSSHTunnel(5000);
        tunnels->replace_tunnel(0, replacement);
        QCOMPARE(stored_ports(), (QList<int>{5000, 8080}));
        first->set_origin_port(4001); // replaced: no longer heard
        QCOMPARE(stored_ports(), (QList<int>{5000, 8080}));

        tunnels->remove_tunnel(0);
        QCOMPARE(stored_ports(), QList<int>{8080});
        replacement->set_origin_port(5001); // removed: not heard
        QCOMPARE(stored_ports(), QList<int>{8080});

        // A whole new list: the old tunnels are not heard any more either.
        QRLSSHTunnel *old = tunnels->tunnels().at(0);
        tunnels->set_local_tunnels({QVariant::fromValue(new QRLSSHTunnel(9000))});
        QCOMPARE(stored_ports(), QList<int>{9000});
        old->set_origin_port(8081);
        QCOMPARE(stored_ports(), QList<int>{9000});

        QTest::qWait(int(QRLSettledRule::SETTLE.count()) * 3);
        QCOMPARE(replaced.size(), 0);
    }

    // A flood of box updates (running and stopped alternating, as thousands of push frames a
    // second bring them) kills the client at once and starts one, for the state the flood ends
    // in.
    void a_flood_of_box_updates_starts_one_client_data()
    {
        QTest::addColumn<QString>("last");
        QTest::addColumn<int>("clients");
        QTest::addRow("ends running") << QRLBox::STATE_RUNNING << 1;
        QTest::addRow("ends stopped") << QRLBox::STATE_STOPPED << 0;
    }
    void a_flood_of_box_updates_starts_one_client()
    {
        QFETCH(QString, last);
        QFETCH(int, clients);
        use_fake_launcher();
        QRLBox box(TunnelFixture::box_attributes(349));
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(box);
        tunnels->set_enabled(true);
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        QTRY_VERIFY(task->child_process());

        int started = 0;
        const QObject counting; // ends the counting with this test
        connect(task, &QRLTask::child_process_changed, &counting,
                [task, &started] { started += task->child_process() != nullptr; });
        for (int i = 0; i < 2000; ++i) {
            box.set_state(QRLBox::STATE_STOPPED);
            QVERIFY(!task->child_process()); // at once
            box.set_state(QRLBox::STATE_RUNNING);
            if (i % 100 == 0)
                QCoreApplication::processEvents(); // the flood spans turns of the event loop
        }
        box.set_state(last);
        QTRY_COMPARE(task->child_process() != nullptr, clients > 0);
        QTest::qWait(int(QRLSettledRule::SETTLE.count()) * 3);
        QCOMPARE(started, clients);
    }

    void a_forward_carries_bytes_to_a_server_in_the_box()
    {
        use_real_launcher();
        if (!m_service.boxes_have_own_network())
            QSKIP("the boxes share this machine's network (the service is not root): a server "
                  "in the box would take the port the forward needs");
        // The server in the box, started over ssh as the box's user, on the ports the forwards
        // take here: each box is a host of its own.
        const quint16 local = free_port();
        quint16 second_local = free_port();
        while (second_local == local)
            second_local = free_port();
        QVERIFY(start_box_server({local, second_local}));

        std::unique_ptr<QRLBox> box = service_box();
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(*box);
        auto *forward = new QRLSSHTunnel(local);
        tunnels->set_local_tunnels({QVariant::fromValue<QRLSSHTunnel *>(forward)});
        QVERIFY(m_service.clear_analytics_events());
        tunnels->set_enabled(true);
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(m_notifications.bodies(),
                                  QStringList{"Port forwarding connection established."}, WAIT_MS);
        QCOMPARE(m_notifications.summaries(), QStringList{"web"});
        QTRY_COMPARE_WITH_TIMEOUT(forward->state(), QRLSSHTunnel::State::Listening, WAIT_MS);

        QCOMPARE(exchange(local, "ping\n", 24), QByteArray("hello from the box\nping\n"));

        // A tunnel added and one removed while connected: the same client, and a connection
        // open through the first forward lives on.
        const qint64 client = task->child_process()->pid();
        QTcpSocket open_connection;
        open_connection.connectToHost(QHostAddress::LocalHost, local);
        QVERIFY(open_connection.waitForConnected(WAIT_MS));
        QTRY_VERIFY_WITH_TIMEOUT(open_connection.bytesAvailable() >= 19, WAIT_MS);
        QCOMPARE(open_connection.readAll(), QByteArray("hello from the box\n"));
        auto *second = new QRLSSHTunnel(second_local);
        tunnels->insert_tunnel(1, second);
        QTRY_COMPARE_WITH_TIMEOUT(second->state(), QRLSSHTunnel::State::Listening, WAIT_MS);
        QCOMPARE(exchange(second_local, "pong\n", 24), QByteArray("hello from the box\npong\n"));
        tunnels->remove_tunnel(1);
        QTRY_VERIFY_WITH_TIMEOUT(!task->forwards().busy(), WAIT_MS);
        QTcpSocket refused;
        refused.connectToHost(QHostAddress::LocalHost, second_local);
        QVERIFY(!refused.waitForConnected(WAIT_MS) ||
                (refused.waitForReadyRead(2000), refused.readAll().isEmpty()));
        QCOMPARE(task->child_process()->pid(), client);
        QCOMPARE(task->state(), QRLSSHTunnelTask::State::Connected);
        open_connection.write("still here\n");
        QTRY_VERIFY_WITH_TIMEOUT(open_connection.bytesAvailable() >= 11, WAIT_MS);
        QCOMPARE(open_connection.readAll(), QByteArray("still here\n"));
        QCOMPARE(exchange(local, "again\n", 25), QByteArray("hello from the box\nagain\n"));

        // The box stopping kills the client.
        box->set_state(QRLBox::STATE_STOPPED);
        QVERIFY(!task->child_process());
        QCOMPARE(task->state(), QRLSSHTunnelTask::State::Disconnected);

        const QJsonObject box_id{{"box_id", 1}};
        QTRY_COMPARE_WITH_TIMEOUT(
            analytics(qrl_event_name(QRLAnalyticsEvent::SshTunnelEstablished)).size(), 1, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(
            analytics(qrl_event_name(QRLAnalyticsEvent::SshTunnelDestroyed)).size(), 1, WAIT_MS);
        for (const QString &event : {qrl_event_name(QRLAnalyticsEvent::SshTunnelEstablished),
                                     qrl_event_name(QRLAnalyticsEvent::SshTunnelDestroyed)}) {
            const QJsonObject record = analytics(event).at(0).toObject();
            QCOMPARE(record["properties"]["box_id"].toInteger(), 1);
            QVERIFY(record["token_ok"].toBool());
        }
    }

    // After the box crashed and runs again, the client comes back with every forward: the one
    // the user typed and the one detected before, as soon as their servers listen again (the
    // detected one even when its server is up before the new session first looks).
    void the_client_comes_back_after_the_box_crashed()
    {
        use_real_launcher();
        const bool own_network = m_service.boxes_have_own_network();
        std::unique_ptr<QRLBox> box = service_box();
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(*box);
        const quint16 typed = free_port();
        quint16 detected = free_port();
        while (detected == typed)
            detected = free_port();
        auto *forward = new QRLSSHTunnel(typed);
        tunnels->set_local_tunnels({QVariant::fromValue(forward)});
        tunnels->set_enabled(true);
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);
        const auto both_answer = [&] {
            return exchange(typed, "a\n", 21) == "hello from the box\na\n" &&
                   exchange(detected, "b\n", 21) == "hello from the box\nb\n";
        };
        if (own_network) {
            QTest::qWait(600); // the session's first look at the box's ports
            QVERIFY(start_box_server({typed, detected}));
            QTRY_VERIFY_WITH_TIMEOUT(both_answer(), WAIT_MS);
        }
        const qint64 first = task->child_process()->pid();

        QList<QRLSSHTunnelTask::State> states;
        QObject listening; // ends the connection with this test
        connect(task, &QRLSSHTunnelTask::state_changed, &listening,
                [&] { states << task->state(); });
        QVERIFY(m_service.crash_box(1));
        // The client notices, ends and is started again after the delay, failing while the box
        // is down.
        QTRY_VERIFY_WITH_TIMEOUT(states.contains(QRLSSHTunnelTask::State::Connecting), WAIT_MS);
        QVERIFY(states.first() == QRLSSHTunnelTask::State::Disconnected ||
                states.first() == QRLSSHTunnelTask::State::Error);
        QTRY_VERIFY_WITH_TIMEOUT(task->child_process() && task->child_process()->pid() != 0 &&
                                     task->child_process()->pid() != first,
                                 WAIT_MS);

        QVERIFY(m_service.set_box_state(1, QStringLiteral("running")));
        box->update_attributes(m_service.box(1)); // as the next fetch or push update would
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);
        if (own_network) {
            QVERIFY(start_box_server({typed, detected}));
            QTRY_VERIFY_WITH_TIMEOUT(both_answer(), WAIT_MS);
            QCOMPARE(forward->state(), QRLSSHTunnel::State::Listening);
        }
        tunnels->set_enabled(false);
    }

    // A local port taken by another program, on every loopback address or on one only (where a
    // forward on the other would quietly split "localhost" between the box and that program):
    // that forward is an error naming the program, the session and the other forward work, and
    // once the port is free again the forward comes up by itself.
    void a_busy_local_port_fails_only_its_forward_data()
    {
        QTest::addColumn<bool>("v4");
        QTest::addColumn<bool>("v6");
        QTest::addRow("taken on both addresses") << true << true;
        QTest::addRow("taken on 127.0.0.1 only") << true << false;
        QTest::addRow("taken on ::1 only") << false << true;
    }
    void a_busy_local_port_fails_only_its_forward()
    {
        QFETCH(bool, v4);
        QFETCH(bool, v6);
        use_real_launcher();
        if (!m_service.boxes_have_own_network())
            QSKIP("the boxes share this machine's network: the server in the box would take "
                  "the port the forward needs");
        QTcpServer v6_probe;
        const bool has_v6 = v6_probe.listen(QHostAddress::LocalHostIPv6, 0);
        v6_probe.close();
        if (v6 && !has_v6)
            QSKIP("no IPv6 loopback here");
        const quint16 good = free_port();
        // A port free on both addresses, then taken where the row says.
        quint16 busy = 0;
        auto occupant_v4 = std::make_unique<QTcpServer>();
        auto occupant_v6 = std::make_unique<QTcpServer>();
        for (int i = 0; i < 50 && !busy; ++i) {
            const quint16 candidate = free_port();
            occupant_v4 = std::make_unique<QTcpServer>();
            occupant_v6 = std::make_unique<QTcpServer>();
            if (candidate == good ||
                (v4 && !occupant_v4->listen(QHostAddress::LocalHost, candidate)) ||
                (v6 && !occupant_v6->listen(QHostAddress::LocalHostIPv6, candidate)))
                continue;
            busy = candidate;
        }
        QVERIFY(busy);
        QVERIFY(start_box_server({good, busy}));

        // Retries a second apart, so that what one attempt bound and gave back can be seen free
        // between two of them.
        const QRLSSHTunnelTask::Options options = m_app.task_options;
        m_app.task_options.restart_delay = std::chrono::seconds(1);
        std::unique_ptr<QRLBox> box = service_box();
        m_app.task_options = options;
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(*box);
        auto *working = new QRLSSHTunnel(good);
        auto *failing = new QRLSSHTunnel(busy);
        tunnels->set_local_tunnels({QVariant::fromValue(working), QVariant::fromValue(failing)});
        tunnels->set_enabled(true);
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();

        QFile comm(QStringLiteral("/proc/self/comm"));
        QVERIFY(comm.open(QIODevice::ReadOnly));
        const QString message =
            QStringLiteral("Port %1 is in use on this computer by %2 (process %3).")
                .arg(busy)
                .arg(QString::fromUtf8(comm.readAll().trimmed()))
                .arg(QCoreApplication::applicationPid());
        QTRY_COMPARE_WITH_TIMEOUT(failing->state(), QRLSSHTunnel::State::Error, WAIT_MS);
        QCOMPARE(failing->last_error_message(), message);
        QTRY_COMPARE_WITH_TIMEOUT(working->state(), QRLSSHTunnel::State::Listening, WAIT_MS);
        QCOMPARE(task->state(), QRLSSHTunnelTask::State::Connected);
        QCOMPARE(exchange(good, "ping\n", 24), QByteArray("hello from the box\nping\n"));
        // The half that could be taken was given back: "localhost" leads to one place only.
        QTRY_VERIFY_WITH_TIMEOUT(!task->forwards().busy(), WAIT_MS);
        QCOMPARE(failing->state(), QRLSSHTunnel::State::Error);
        for (const QHostAddress &address :
             {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
            if (address.protocol() == QAbstractSocket::IPv6Protocol && !has_v6)
                continue;
            const bool taken_by_test =
                address.protocol() == QAbstractSocket::IPv6Protocol ? v6 : v4;
            if (taken_by_test)
                continue;
            QTcpServer free_again;
            QVERIFY2(free_again.listen(address, busy), qPrintable(address.toString()));
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            m_notifications.bodies().contains("Port Forwarding Error: " + message), WAIT_MS);
        QCOMPARE(m_notifications.bodies().count("Port Forwarding Error: " + message), 1);

        // The program ends: the forward comes up and reaches the box.
        occupant_v4.reset();
        occupant_v6.reset();
        QTRY_COMPARE_WITH_TIMEOUT(failing->state(), QRLSSHTunnel::State::Listening, WAIT_MS);
        QCOMPARE(exchange(busy, "pong\n", 24), QByteArray("hello from the box\npong\n"));
        tunnels->set_enabled(false);
    }

    // Ports that programs open in the box are forwarded by themselves (to the same port here, or
    // to a free one when that is taken) and stop being forwarded once they close; the box's
    // system ports (an sshd listening before the session) and ignored ports never are.
    void ports_opened_in_the_box_are_forwarded()
    {
        use_real_launcher();
        if (!m_service.boxes_have_own_network())
            QSKIP("the boxes share this machine's network: every port here would be the box's");
        const quint16 sshd_port = free_port();
        const QString system_server =
            QStringLiteral(
                "k=$(mktemp -u); ssh-keygen -q -t ed25519 -N '' -f $k && "
                "(/usr/sbin/sshd -D -f /dev/null -h $k -p %1 -o PidFile=none </dev/null "
                ">/dev/null 2>&1 &); "
                "while ! grep -q ':%2 ' /proc/net/tcp; do sleep 0.05; done; echo %1; cat")
                .arg(sshd_port)
                .arg(QStringLiteral("%1").arg(sshd_port, 4, 16, QLatin1Char('0')).toUpper());
        QVERIFY(start_box_server({sshd_port}, system_server));

        std::unique_ptr<QRLBox> box = service_box();
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(*box);
        QRLDetectedPorts *detected = tunnels->detected_ports();
        const quint16 ignored = free_port();
        tunnels->set_ignored_ports({ignored});
        tunnels->set_local_tunnels({});
        tunnels->set_enabled(true);
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);
        const auto detected_ports = [detected] {
            QList<int> ports;
            for (const QRLDetectedTunnel *tunnel : detected->detected())
                ports << tunnel->remote_port();
            return ports;
        };

        // A dev server starts in the box, another on an ignored port.
        const quint16 port = free_port();
        QVERIFY(start_box_server({port, ignored}));
        QTRY_COMPARE_WITH_TIMEOUT(detected_ports(), QList<int>{port}, WAIT_MS);
        const QRLDetectedTunnel *forward = detected->detected().at(0);
        QCOMPARE(forward->port_number(), int(port));
        QTRY_COMPARE_WITH_TIMEOUT(forward->state(), QRLSSHTunnel::State::Listening, WAIT_MS);
        QCOMPARE(exchange(port, "ping\n", 24), QByteArray("hello from the box\nping\n"));
        const QString told =
            QStringLiteral("Port %1 in the box is at http://localhost:%1").arg(port);
        QTRY_VERIFY_WITH_TIMEOUT(m_notifications.bodies().contains(told), WAIT_MS);

        // A port taken here: forwarded from a free one, and said so.
        QTcpServer occupant;
        quint16 taken = 0;
        while (!taken) {
            const quint16 candidate = free_port();
            if (candidate != port && candidate != ignored && candidate != sshd_port &&
                occupant.listen(QHostAddress::LocalHost, candidate))
                taken = candidate;
        }
        QVERIFY(start_box_server({taken}));
        QTRY_COMPARE_WITH_TIMEOUT(detected_ports(), (QList<int>{port, taken}), WAIT_MS);
        const QRLDetectedTunnel *moved = detected->detected().at(1);
        QVERIFY(moved->port_number() != int(taken));
        QTRY_COMPARE_WITH_TIMEOUT(moved->state(), QRLSSHTunnel::State::Listening, WAIT_MS);
        QCOMPARE(exchange(quint16(moved->port_number()), "pong\n", 24),
                 QByteArray("hello from the box\npong\n"));

        // The system's port and the ignored one were never forwarded; a few more looks change
        // nothing.
        QTest::qWait(1000);
        QCOMPARE(detected_ports(), (QList<int>{port, taken}));
        QCOMPARE(m_notifications.bodies().filter(QStringLiteral("in the box is at")).size(), 2);

        // The first server ends: its forward goes after the grace period, the other stays.
        m_box_servers.at(m_box_servers.size() - 2)->kill();
        QTRY_COMPARE_WITH_TIMEOUT(detected_ports(), QList<int>{taken}, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!task->forwards().busy(), WAIT_MS);
        QTcpSocket closed;
        closed.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!closed.waitForConnected(5000));

        // Switched off: nothing is forwarded automatically any more.
        tunnels->set_auto_forward(false);
        QCOMPARE(detected_ports(), QList<int>{});
        tunnels->set_auto_forward(true);
        tunnels->set_enabled(false);
    }
};

QRL_TEST_MAIN(TestBoxSSHTunnels)
#include "tst_QRLBoxSSHTunnels.moc"
