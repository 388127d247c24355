// Time from a box's state becoming "running" in the app to its tunnel task's "connected": the
// real quarlo-ssh logging in to a dev service box (real sshd on loopback) and opening a forward.
// And automatic forwarding: time from a server listening in the box to
// "curl http://localhost:PORT" answering here, with the tunnels on and nothing typed, while the
// box runs and after it restarted.
//
//   cmake --build build --target bench_tunnels quarlo_resources && build/bin/bench_tunnels
//
// Runs the dev service in a private HOME; 20 repetitions, median reported.

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxEchoServer.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLConnectionHold.h"
#include "QRLDevService.h"
#include "QRLKeyValueStore.h"
#include "QRLSSHKeyPair.h"
#include "QRLSSHTunnel.h"
#include "QRLSettings.h"
#include "QRLTaskManager.h"
#include "QRLTestMain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

class App : public QRLAppInterface
{
public:
    QRLTaskManager *task_manager() const override { return &manager; }
    QRLSSHKeyPair *ssh_key_pair() const override { return key_pair.get(); }
    App() { hold.update(true, true); }
    bool connected() const override { return true; }
    QRLConnectionHold *connection_hold() const override { return &hold; }
    QRLBoxTunnelsService *make_ssh_tunnels(QRLBox *box) const override
    {
        return new QRLBoxSSHTunnels(box);
    }
    mutable QRLConnectionHold hold;
    mutable QRLTaskManager manager;
    std::unique_ptr<QRLSSHKeyPair> key_pair;
};

QRLDevService *g_service = nullptr;
QString g_key_path;
QString g_login;

quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// An HTTP server started in box 1 over ssh, on the box's 127.0.0.1 at `port`; it ends with the
// process. Returned once it listens (none when it did not come up).
std::unique_ptr<QProcess> start_http_server(quint16 port)
{
    auto server = std::make_unique<QProcess>();
    QStringList arguments = QRLBoxEchoServer::ssh_arguments(
        g_key_path, g_service->box(1)[QLatin1String("port")].toInt(), g_login);
    arguments.last() =
        QStringLiteral("cd /tmp && python3 -u -m http.server %1 --bind 127.0.0.1 >/dev/null 2>&1 & "
                       "while ! grep -q ':%2 ' /proc/net/tcp; do sleep 0.01; done; echo up; "
                       "cat; kill $!")
            .arg(port)
            .arg(QStringLiteral("%1").arg(port, 4, 16, QLatin1Char('0')).toUpper());
    server->start(QStringLiteral("ssh"), arguments);
    const bool up = QTest::qWaitFor([&] { return server->canReadLine(); }, 30000);
    const QByteArray line = server->readLine().trimmed();
    if (!up || line != "up") {
        qWarning("the server did not start in the box (%s): %s", line.constData(),
                 server->readAllStandardError().constData());
        return nullptr;
    }
    return server;
}

bool curl_answers(quint16 port)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                        "2", QStringLiteral("http://localhost:%1/").arg(port)});
    return curl.waitForFinished(5000) && curl.readAll() == "200";
}

// Seconds until curl answers on the port, or a negative value after 30 s.
double seconds_until_answered(quint16 port, const QElapsedTimer &timer)
{
    while (timer.elapsed() < 30000) {
        if (curl_answers(port))
            return double(timer.nsecsElapsed()) / 1e9;
        QTest::qWait(20);
    }
    return -1;
}

void BM_server_in_box_to_curl(benchmark::State &state)
{
    QRLBox box(g_service->box(1));
    auto *tunnels = qrl_configuration(box.ssh_tunnels());
    tunnels->set_local_tunnels({});
    tunnels->set_enabled(true);
    QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
    if (!QTest::qWaitFor([&] { return task->state() == QRLSSHTunnelTask::State::Connected; },
                         30000)) {
        state.SkipWithError("the tunnel did not connect");
        return;
    }
    QTest::qWait(1500); // the first look at the box's ports (its baseline) is behind us
    for (auto _ : state) {
        // At a random moment of the box's polling cycle, not in step with it.
        QTest::qWait(int(QRandomGenerator::global()->bounded(1000)));
        const quint16 port = free_port();
        const std::unique_ptr<QProcess> server = start_http_server(port);
        QElapsedTimer timer;
        timer.start();
        const double seconds = server ? seconds_until_answered(port, timer) : -1;
        if (seconds < 0) {
            state.SkipWithError("curl got no answer");
            return;
        }
        state.SetIterationTime(seconds);
    }
    tunnels->set_enabled(false);
}
BENCHMARK(BM_server_in_box_to_curl)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The box restarts (its processes end with it); once it runs again the server is started anew
// on the port it had: timed from the server listening to curl answering.
void BM_after_box_restart_to_curl(benchmark::State &state)
{
    QRLBox box(g_service->box(1));
    auto *tunnels = qrl_configuration(box.ssh_tunnels());
    tunnels->set_local_tunnels({});
    tunnels->set_enabled(true);
    QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
    // What listens when watching begins is the box's own: the server starts after that.
    (void)QTest::qWaitFor([&] { return task->state() == QRLSSHTunnelTask::State::Connected; },
                          30000);
    QTest::qWait(1500);
    const quint16 port = free_port();
    std::unique_ptr<QProcess> server = start_http_server(port);
    QElapsedTimer first;
    first.start();
    if (!server || seconds_until_answered(port, first) < 0) {
        state.SkipWithError("the first forward never answered");
        return;
    }
    for (auto _ : state) {
        server.reset();
        if (!g_service->set_box_state(1, QRLBox::STATE_STOPPED)) {
            state.SkipWithError("the box did not stop");
            return;
        }
        box.update_attributes(g_service->box(1));
        if (!g_service->set_box_state(1, QRLBox::STATE_RUNNING)) {
            state.SkipWithError("the box did not start");
            return;
        }
        box.update_attributes(g_service->box(1));
        (void)QTest::qWaitFor([&] { return task->state() == QRLSSHTunnelTask::State::Connected; },
                              30000);
        // The new session's first look at the box's ports, then a random moment of its cycle.
        QTest::qWait(1000 + int(QRandomGenerator::global()->bounded(1000)));
        server = start_http_server(port);
        QElapsedTimer timer;
        timer.start();
        const double seconds = server ? seconds_until_answered(port, timer) : -1;
        if (seconds < 0) {
            state.SkipWithError("curl got no answer after the restart");
            return;
        }
        state.SetIterationTime(seconds);
    }
    tunnels->set_enabled(false);
}
BENCHMARK(BM_after_box_restart_to_curl)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_running_to_connected(benchmark::State &state)
{
    QRLBox box(g_service->box(1));
    auto *tunnels = qrl_configuration(box.ssh_tunnels());
    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    tunnels->set_local_tunnels({QVariant::fromValue(new QRLSSHTunnel(port))});
    box.set_state(QRLBox::STATE_STOPPED);
    tunnels->set_enabled(true);
    QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
    for (auto _ : state) {
        box.set_state(QRLBox::STATE_STOPPED);
        QElapsedTimer timer;
        timer.start();
        box.set_state(QRLBox::STATE_RUNNING);
        if (!QTest::qWaitFor([&] { return task->state() == QRLSSHTunnelTask::State::Connected; },
                             30000)) {
            state.SkipWithError("the tunnel did not connect");
            return;
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    box.set_state(QRLBox::STATE_STOPPED);
}
BENCHMARK(BM_running_to_connected)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    QRLTest::use_private_home(home.path());
    QCoreApplication qt_app(argc, argv);
    if (qEnvironmentVariableIsEmpty("QUARLO_LIBEXEC_DIR"))
        qputenv("QUARLO_LIBEXEC_DIR", QUARLO_BENCH_LIBEXEC_DIR);
    qrl_install_store(std::make_unique<QRLKeyValueStore>(home.filePath("prefs.json")));

    QRLDevService service;
    if (!service.start()) {
        qCritical("dev service: %s", qPrintable(service.error()));
        return 1;
    }
    g_service = &service;
    QRLSettingsRecord settings;
    settings.box_user = ::geteuid() == 0 ? QStringLiteral("quarlo") : qEnvironmentVariable("USER");
    qrl_install_settings(settings);
    g_login = settings.box_user;

    App app;
    app.key_pair = std::make_unique<QRLSSHKeyPair>();
    const QString public_key = app.key_pair->generate();
    app.key_pair->find_keys();
    g_key_path = app.key_pair->private_key_path();
    const QRLDevService::Reply added =
        service.api("POST", QStringLiteral("/public_keys"), service.access_token(),
                    {{"public_key[key]", public_key}});
    if (added.status != 201) {
        qCritical("cannot register the key: %s", added.body.constData());
        return 1;
    }
    qrl_install_app(&app);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qrl_install_app(nullptr);
    return 0;
}
