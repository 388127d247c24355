// Time from a box's state becoming "running" in the app to its tunnel task's "connected": the
// real quarlo-ssh logging in to a dev service box (real sshd on loopback) and opening a forward.
//
//   cmake --build build --target bench_tunnels quarlo_resources && build/bin/bench_tunnels
//
// Runs the dev service in a private HOME; 20 repetitions, median reported.

#include "QRLApp.h"
#include "QRLBox.h"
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

void BM_running_to_connected(benchmark::State &state)
{
    QRLBox box(g_service->box(1));
    auto *tunnels = qrl_configuration(box.ssh_tunnels());
    QRLSSHTunnelTask *task = tunnels->ssh_tunnel_task();
    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    tunnels->set_local_tunnels({QVariant::fromValue(new QRLSSHTunnel(port))});
    box.set_state(QRLBox::STATE_STOPPED);
    tunnels->set_enabled(true);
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

    App app;
    app.key_pair = std::make_unique<QRLSSHKeyPair>();
    const QString public_key = app.key_pair->generate();
    app.key_pair->find_keys();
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
