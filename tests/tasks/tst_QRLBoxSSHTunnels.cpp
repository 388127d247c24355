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

quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

int forward_count(const QRLSSHTunnelTask *task)
{
    return task->child_process() ? task->child_process()->arguments().count(QStringLiteral("-L"))
                                 : -1;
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
    std::unique_ptr<QProcess> m_box_server;

    void use_fake_launcher() { QVERIFY(TunnelFixture::install_fake_launcher(m_dir.path())); }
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
        const QString token = m_service.access_token();
        QVERIFY(!token.isEmpty());
        const QRLDevService::Reply added = m_service.api("POST", QStringLiteral("/public_keys"),
                                                         token, {{"public_key[key]", public_key}});
        QCOMPARE(added.status, 201);
    }

    void cleanupTestCase()
    {
        if (m_box_server) {
            m_box_server->kill();
            m_box_server->waitForFinished(5000);
        }
        qrl_install_app(nullptr);
    }

    void init()
    {
        m_app.controller.set_connected(true);
        m_notifications.clear();
    }

    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(m_app.manager.tasks().size(), 0, WAIT_MS); }

    // Thousands of boxes must not fill the preferences with their untouched defaults.
    void first_construction_stores_nothing()
    {
        use_fake_launcher();
        QRLBox box(TunnelFixture::box_attributes(345));
        QCOMPARE(qrl_store()->read(store_key(345, QRLPreferences::TunnelsEnabled)), QVariant());
        QCOMPARE(qrl_store()->read(store_key(345, QRLPreferences::LocalTunnels)), QVariant());
        QVERIFY(!TunnelFixture::tunnels_of(box)->ssh_tunnel_task()->child_process());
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
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        const auto runs = [task] { return task->child_process() != nullptr; };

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
            const qint64 client = task->child_process() ? task->child_process()->pid() : 0;
            step.change();
            // A stop is immediate; a start comes once the change has settled.
            if (!step.runs)
                QVERIFY2(!runs(), step.what);
            QTRY_VERIFY2(runs() == step.runs, step.what);
            QCOMPARE(task->state(), step.runs ? QRLSSHTunnelTask::State::Connecting
                                              : QRLSSHTunnelTask::State::Disconnected);
            if (step.same_client) {
                QTest::qWait(3 * QRLSettledRule::SETTLE.count()); // a restart would have come
                QVERIFY2(task->child_process() && task->child_process()->pid() == client,
                         step.what);
            }
        }
        hold->set_grace(QRLConnectionHold::OUTAGE_GRACE);
        QCOMPARE(qrl_store()->read(store_key(347, QRLPreferences::TunnelsEnabled)), QVariant(true));
    }

    void tunnel_edits_are_saved_and_restart_the_client()
    {
        use_fake_launcher();
        QRLBox box(TunnelFixture::box_attributes(348));
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(box);
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        tunnels->set_enabled(true);
        const auto stored_ports = [&] {
            QList<int> ports;
            for (const QVariant &record :
                 qrl_store()->read(store_key(348, QRLPreferences::LocalTunnels)).toList())
                ports << record.toMap().value("origin_port").toInt();
            return ports;
        };

        // True when the change replaced the client (a new child object was made), which happens
        // once the change has settled.
        const auto restarts = [task](const std::function<void()> &change) {
            QSignalSpy replaced(task, &QRLTask::child_process_changed);
            change();
            const auto replaced_now = [&] { return !replaced.isEmpty() && task->child_process(); };
            (void)QTest::qWaitFor(replaced_now, 2000);
            return replaced_now();
        };

        auto *first = new QRLSSHTunnel(3000);
        QVERIFY(restarts([&] { tunnels->insert_tunnel(0, first); }));
        QCOMPARE(forward_count(task), 1);
        QCOMPARE(stored_ports(), QList<int>{3000});

        QVERIFY(restarts([&] { tunnels->insert_tunnel(1, new QRLSSHTunnel(8080)); }));
        QCOMPARE(forward_count(task), 2);
        QCOMPARE(stored_ports(), (QList<int>{3000, 8080}));

        QVERIFY(restarts([&] { first->set_origin_port(4000); }));
        QVERIFY(task->child_process()->arguments().contains(QStringLiteral("4000:localhost:4000")));
        QCOMPARE(stored_ports(), (QList<int>{4000, 8080}));
        QVERIFY(!restarts([&] { first->set_origin_port(4000); })); // the same value: nothing

        auto *replacement = new QRLSSHTunnel(5000);
        QVERIFY(restarts([&] { tunnels->replace_tunnel(0, replacement); }));
        QCOMPARE(stored_ports(), (QList<int>{5000, 8080}));
        QVERIFY(!restarts([&] { first->set_origin_port(4001); })); // replaced: no longer heard

        QVERIFY(restarts([&] { tunnels->remove_tunnel(0); }));
        QCOMPARE(forward_count(task), 1);
        QCOMPARE(stored_ports(), QList<int>{8080});
        QVERIFY(!restarts([&] { replacement->set_origin_port(5001); })); // removed: not heard
        QCOMPARE(stored_ports(), QList<int>{8080});

        // A whole new list: the old tunnels are not heard any more either.
        QRLSSHTunnel *old = tunnels->tunnels().at(0);
        QVERIFY(restarts(
            [&] { tunnels->set_local_tunnels({QVariant::fromValue(new QRLSSHTunnel(9000))}); }));
        QCOMPARE(stored_ports(), QList<int>{9000});
        QVERIFY(!restarts([&] { old->set_origin_port(8081); }));
        QCOMPARE(stored_ports(), QList<int>{9000});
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
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        tunnels->set_enabled(true);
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
        const QJsonObject box_json = m_service.box(1);
        m_box_server = std::make_unique<QProcess>();
        m_box_server->start(QStringLiteral("ssh"),
                            QRLBoxEchoServer::ssh_arguments(m_app.key_pair->private_key_path(),
                                                            box_json["port"].toInt(), m_login,
                                                            {local, second_local}));
        QTRY_VERIFY_WITH_TIMEOUT(
            m_box_server->canReadLine() || m_box_server->state() == QProcess::NotRunning, WAIT_MS);
        QCOMPARE(m_box_server->readLine().trimmed(),
                 QByteArray::number(local) + ' ' + QByteArray::number(second_local));

        std::unique_ptr<QRLBox> box = service_box();
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(*box);
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        auto *forward = new QRLSSHTunnel(local);
        tunnels->set_local_tunnels({QVariant::fromValue<QRLSSHTunnel *>(forward)});
        QVERIFY(m_service.clear_analytics_events());
        tunnels->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(m_notifications.bodies(),
                                  QStringList{"Port forwarding connection established."}, WAIT_MS);
        QCOMPARE(m_notifications.summaries(), QStringList{"web"});
        QTRY_COMPARE_WITH_TIMEOUT(forward->state(), QRLSSHTunnel::State::Listening, WAIT_MS);

        QCOMPARE(exchange(local, "ping\n", 24), QByteArray("hello from the box\nping\n"));

        // A tunnel added while connected: a new client with one more forward.
        tunnels->insert_tunnel(1, new QRLSSHTunnel(second_local));
        QTRY_COMPARE(forward_count(task), 2); // once the edit has settled
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);
        QCOMPARE(exchange(second_local, "pong\n", 24), QByteArray("hello from the box\npong\n"));
        QCOMPARE(exchange(local, "again\n", 25), QByteArray("hello from the box\nagain\n"));

        // The box stopping kills the client.
        box->set_state(QRLBox::STATE_STOPPED);
        QVERIFY(!task->child_process());
        QCOMPARE(task->state(), QRLSSHTunnelTask::State::Disconnected);

        const QJsonObject box_id{{"box_id", 1}};
        QTRY_COMPARE_WITH_TIMEOUT(
            analytics(qrl_event_name(QRLAnalyticsEvent::SshTunnelEstablished)).size(), 2, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(
            analytics(qrl_event_name(QRLAnalyticsEvent::SshTunnelDestroyed)).size(), 1, WAIT_MS);
        for (const QString &event : {qrl_event_name(QRLAnalyticsEvent::SshTunnelEstablished),
                                     qrl_event_name(QRLAnalyticsEvent::SshTunnelDestroyed)}) {
            const QJsonObject record = analytics(event).at(0).toObject();
            QCOMPARE(record["properties"]["box_id"].toInteger(), 1);
            QVERIFY(record["token_ok"].toBool());
        }
    }

    void the_client_comes_back_after_the_box_crashed()
    {
        use_real_launcher();
        std::unique_ptr<QRLBox> box = service_box();
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(*box);
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        tunnels->set_local_tunnels({QVariant::fromValue(new QRLSSHTunnel(free_port()))});
        tunnels->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLSSHTunnelTask::State::Connected, WAIT_MS);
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
        tunnels->set_enabled(false);
    }

    void a_busy_local_port_is_reported()
    {
        use_real_launcher();
        // Taken on both loopback addresses: ssh binds "localhost" in both families and is
        // content with either.
        QTcpServer occupant_v4, occupant_v6;
        QVERIFY(occupant_v4.listen(QHostAddress::LocalHost, 0));
        const quint16 port = occupant_v4.serverPort();
        if (!occupant_v6.listen(QHostAddress::LocalHostIPv6, port))
            qInfo("no IPv6 loopback here: %s", qPrintable(occupant_v6.errorString()));
        std::unique_ptr<QRLBox> box = service_box();
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(*box);
        QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
        auto *forward = new QRLSSHTunnel(port);
        tunnels->set_local_tunnels({QVariant::fromValue(forward)});
        tunnels->set_enabled(true);

        const QString message = QStringLiteral("Port %1 is already in use.").arg(port);
        QTRY_COMPARE_WITH_TIMEOUT(task->last_error_message(), message, WAIT_MS);
        QCOMPARE(task->state(), QRLSSHTunnelTask::State::Error);
        QCOMPARE(forward->state(), QRLSSHTunnel::State::Error);
        QCOMPARE(forward->last_error_message(), message);
        QTRY_VERIFY_WITH_TIMEOUT(
            m_notifications.bodies().contains("Port Forwarding Error: " + message), WAIT_MS);
        tunnels->set_enabled(false);
        // The client failed the same way at every restart: the desktop heard of it once.
        QCOMPARE(m_notifications.bodies().count("Port Forwarding Error: " + message), 1);
    }
};

QRL_TEST_MAIN(TestBoxSSHTunnels)
#include "tst_QRLBoxSSHTunnels.moc"
