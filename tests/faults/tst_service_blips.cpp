// What a blip of the service does to the boxes' forwards and sync: one failed poll of the box
// list, one answer slower than the app waits for, a dropped push channel. The controller runs as
// the app runs it, with the real ssh client and unison against the dev service's box, and a
// server in the box that a connection through the forward stays open to.
//
// The box list is polled every BLIP_POLL_MS (3 s unless set; the app's own interval is 30 s).
// Each blip prints what a user sees: how long the forward did not work, and whether the open
// connection through it lived on.
#include "../api/QRLApiTestFixture.h"
#include "../app/QRLAppTestFixture.h"
#include "../tasks/FileSyncFixture.h"
#include "QRLAppController.h"
#include "QRLBoxEchoServer.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLDelayingProxy.h"
#include "QRLPusher.h"
#include "QRLSSHTunnel.h"
#include "QRLSSHTunnelTask.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

using namespace QRLApiTest;

namespace {

constexpr int WAIT_MS = 60000;

std::chrono::milliseconds poll_interval()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("BLIP_POLL_MS", &ok);
    return std::chrono::milliseconds(ok && ms > 0 ? ms : 3000);
}

quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Time the tunnel task spends out of its connected state, from now on.
class DownTime : public QObject
{
public:
    explicit DownTime(QRLSSHTunnelTask *task) : m_task(task)
    {
        connect(task, &QRLSSHTunnelTask::state_changed, this, [this] {
            const bool up = m_task->state() == QRLSSHTunnelTask::State::Connected;
            if (!up && !m_down.isValid())
                m_down.start();
            if (up && m_down.isValid()) {
                m_total += m_down.elapsed();
                m_down.invalidate();
            }
        });
    }
    qint64 total_ms() const { return m_total + (m_down.isValid() ? m_down.elapsed() : 0); }

private:
    QRLSSHTunnelTask *m_task;
    QElapsedTimer m_down;
    qint64 m_total = 0;
};

} // namespace

class tst_service_blips : public QObject
{
    Q_OBJECT

    QRLDevService service;
    QRLDelayingProxy proxy;
    std::unique_ptr<QRLAppController> controller;
    std::unique_ptr<QProcess> box_server;
    quint16 port = 0;

    std::shared_ptr<QRLBox> web() { return controller->boxes()->find_box_by_id(1); }
    QRLSSHTunnelTask *tunnel_task()
    {
        return qrl_configuration(web()->ssh_tunnels())->ssh_tunnel_task();
    }

    // Every value "connected" takes from now on.
    struct ConnectedValues : QRLObserver
    {
        explicit ConnectedValues(QObject *app)
        {
            observe(app, QStringLiteral("connected"),
                    [this](const QVariant &value, const QRLChange &) { seen << value.toBool(); });
        }
        ~ConnectedValues() override { stop_observing_all(); }
        QList<bool> seen;
    };

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ssh")).isEmpty())
            QSKIP("ssh is needed (scripts/install-deps)");
        QVERIFY2(service.start(), qPrintable(service.error()));
        if (!service.boxes_have_own_network())
            QSKIP("the boxes share this machine's network (the service is not root): a server "
                  "in the box would take the port the forward needs");
        QVERIFY(proxy.start(service.http_port()));
        QRLSettingsRecord settings = settings_for(proxy.host());
        settings.pusher_key = QRLDevService::push_key;
        settings.pusher_host = service.push_host();
        settings.box_user = FileSyncFixture::login_name();
        qrl_install_settings(settings);
        install_store(true);
        qputenv("QUARLO_LIBEXEC_DIR", qgetenv("QUARLO_REAL_LIBEXEC_DIR"));

        // The app's key, registered: the box lets the forwards' client in.
        QRLSSHKeyPair key_pair;
        const QString public_key = key_pair.generate();
        QVERIFY(!public_key.isEmpty());
        QCOMPARE(service
                     .api("POST", QStringLiteral("/public_keys"), service.access_token(),
                          {{QStringLiteral("public_key[key]"), public_key}})
                     .status,
                 201);
        key_pair.find_keys();
        {
            QRLAPI api;
            Completion done;
            api.sign_in(QStringLiteral("demo"), QStringLiteral("demo"), done.handler());
            QTRY_COMPARE_WITH_TIMEOUT(done.calls, 1, 15000);
            QVERIFY(!done.error);
        }

        // A server in the box on the port the forward takes here.
        port = free_port();
        box_server = std::make_unique<QProcess>();
        box_server->start(QStringLiteral("ssh"),
                          QRLBoxEchoServer::ssh_arguments(key_pair.private_key_path(),
                                                          service.box(1)["port"].toInt(),
                                                          settings.box_user, {port}));
        QTRY_VERIFY_WITH_TIMEOUT(
            box_server->canReadLine() || box_server->state() == QProcess::NotRunning, WAIT_MS);
        QCOMPARE(box_server->readLine().trimmed(), QByteArray::number(port));

        QRLAppController::Intervals intervals;
        intervals.retry_request = std::chrono::milliseconds(200);
        intervals.boxes_fetching = poll_interval();
        intervals.job_processing = std::chrono::milliseconds(200);
        controller = std::make_unique<QRLAppController>(
            std::make_unique<QRLRecordingInterfaceFactory>(std::make_shared<QStringList>()),
            intervals, [] {});
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(web(), WAIT_MS);

        QRLBoxSSHTunnels *tunnels = qrl_configuration(web()->ssh_tunnels());
        tunnels->set_local_tunnels({QVariant::fromValue(new QRLSSHTunnel(port))});
        tunnels->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(tunnel_task()->state(), QRLSSHTunnelTask::State::Connected,
                                  WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(tunnels->tunnels().first()->state(),
                                  QRLSSHTunnel::State::Listening, WAIT_MS);
    }

    void cleanupTestCase()
    {
        controller.reset();
        if (box_server) {
            box_server->kill();
            box_server->waitForFinished(5000);
        }
    }

    // A working forward and a connection open through it come through each blip as they were:
    // the same client, no time without the forward, the connection still echoing.
    void a_blip_keeps_the_forwards_and_their_connections_data()
    {
        QTest::addColumn<QString>("blip");
        QTest::addRow("one failed poll") << "failed poll";
        QTest::addRow("one slow answer") << "slow answer";
        QTest::addRow("push channel dropped") << "push drop";
    }
    void a_blip_keeps_the_forwards_and_their_connections()
    {
        QFETCH(QString, blip);
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(tunnel_task()->state(), QRLSSHTunnelTask::State::Connected,
                                  WAIT_MS);
        QTcpSocket live;
        live.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(live.waitForConnected(5000));
        QTRY_VERIFY_WITH_TIMEOUT(live.canReadLine(), WAIT_MS);
        QCOMPARE(live.readLine(), QByteArray("hello from the box\n"));
        const qint64 client = tunnel_task()->child_process()->pid();
        DownTime down(tunnel_task());
        ConnectedValues connected(controller.get());

        if (blip == QLatin1String("failed poll")) {
            QVERIFY(service.fail_next_requests(1, 500, QStringLiteral("/api/v0/boxes")));
        } else if (blip == QLatin1String("slow answer")) {
            // Longer than the client waits for an answer (10 s): the poll fails.
            proxy.set_delay(std::chrono::seconds(11));
        } else {
            QVERIFY(service.drop_push_connections());
        }
        QTRY_VERIFY_WITH_TIMEOUT(connected.seen.contains(false), WAIT_MS);
        proxy.set_delay(std::chrono::milliseconds(0));
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), WAIT_MS);
        // The forward works again (at once where it never stopped).
        QTRY_COMPARE_WITH_TIMEOUT(tunnel_task()->state(), QRLSSHTunnelTask::State::Connected,
                                  WAIT_MS);
        QTest::qWait(500); // a restart that was coming would have begun

        live.write("ping\n");
        const bool kept = QTest::qWaitFor([&] { return live.canReadLine(); }, 5000) &&
                          live.readLine() == QByteArray("ping\n");
        qInfo("%s: %lld ms without a working forward, open connection %s", qPrintable(blip),
              down.total_ms(), kept ? "kept" : "cut");
        QCOMPARE(down.total_ms(), 0);
        QCOMPARE(tunnel_task()->child_process()->pid(), client);
        QVERIFY(kept);
    }

    // A change made here while the service does not answer reaches the box, which does.
    void a_change_made_during_an_outage_reaches_the_box()
    {
        QRLBoxFileSync *file_sync = qrl_configuration(web()->file_sync());
        file_sync->set_enabled(true);
        QRLFileSyncTask *task = file_sync->file_sync_task();
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Monitoring, WAIT_MS);

        // Every poll fails until the change has arrived.
        QVERIFY(service.fail_next_requests(1000, 500, QStringLiteral("/api/v0/boxes")));
        QTRY_VERIFY_WITH_TIMEOUT(!controller->connected(), WAIT_MS);
        const QString workspace = service.data_dir() + QStringLiteral("/boxes/1/home/workspace");
        QVERIFY(FileSyncFixture::write_file(file_sync->local_path() + "/during-outage.txt",
                                            "written while the service was away\n"));
        QTRY_COMPARE_WITH_TIMEOUT(FileSyncFixture::read_file(workspace + "/during-outage.txt"),
                                  QByteArray("written while the service was away\n"), 30000);
        QVERIFY(!controller->connected());
        QVERIFY(service.fail_next_requests(0, 500, QStringLiteral("/api/v0/boxes")));
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), WAIT_MS);
        file_sync->set_enabled(false);
    }
};

QRL_TEST_MAIN(tst_service_blips)
#include "tst_service_blips.moc"
