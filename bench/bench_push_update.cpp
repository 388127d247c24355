// From a box state change in the service to QRLBox.state changed in the app, over the push
// channel on loopback: the admin request that changes the state (timed from before it is sent),
// the service's box_updated event, the app's handling of it. Median over 50 changes; goal
// <= 50 ms.
//
//   cmake --build build --target bench_push_update && build/bin/bench_push_update
//
// Runs the built quarlo-devservice (as the tests do) with a private data dir.

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBoxCollection.h"
#include "QRLDevService.h"
#include "QRLPusher.h"
#include "QRLSettings.h"
#include "QRLUser.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

constexpr int CHANGES = 50;
constexpr int WAIT_MS = 15000;

class BenchApp : public QRLAppInterface
{
public:
    QRLAPI *api() const override { return facade.get(); }
    QRLBoxCollection *boxes() const override { return box_list.get(); }
    QRLUser *current_user() const override { return user.get(); }

    std::unique_ptr<QRLAPI> facade;
    std::unique_ptr<QRLBoxCollection> box_list;
    std::unique_ptr<QRLUser> user;
};

// Runs the event loop until the condition holds (false after WAIT_MS).
template <typename Condition> bool wait_until(Condition condition)
{
    QDeadlineTimer deadline(WAIT_MS);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

void BM_service_change_to_box_state(benchmark::State &state)
{
    QRLDevService service;
    if (!service.start()) {
        state.SkipWithError(qPrintable(service.error()));
        return;
    }
    QRLSettingsRecord settings;
    settings.env = QStringLiteral("bench");
    settings.host = service.host();
    settings.oauth_client_id = QRLDevService::client_id;
    settings.oauth_client_secret = QRLDevService::client_secret;
    settings.user_agent = QStringLiteral("QuarloBench/1.0");
    settings.pusher_key = QRLDevService::push_key;
    settings.pusher_host = service.push_host();
    qrl_install_settings(settings);

    BenchApp app;
    app.facade = std::make_unique<QRLAPI>();
    app.box_list = std::make_unique<QRLBoxCollection>();
    app.user = std::make_unique<QRLUser>();
    qrl_install_app(&app);
    app.facade->oauth()->setAccessToken(service.access_token());
    int fetched = 0;
    const auto count = [&](const auto &, const auto &) { ++fetched; };
    app.user->fetch(count);
    app.box_list->fetch(count);
    QRLPusher pusher;
    if (!wait_until([&] { return fetched == 2 && pusher.ready(); })) {
        state.SkipWithError("no user, boxes or push configuration");
        return;
    }
    pusher.connect();
    // Box 2 moves between "stopped" and "suspended": neither starts an SSH server in the
    // service, so the figure is the push path and not sshd's start-up.
    const auto box = app.box_list->find_box_by_id(2);
    if (!box || !wait_until([&] { return pusher.connected(); })) {
        state.SkipWithError("push channel not connected");
        return;
    }

    std::vector<double> samples;
    bool changed = false;
    QObject::connect(box.get(), &QRLBox::state_changed, box.get(), [&] { changed = true; });
    int round = 0;
    for (auto _ : state) {
        const QString next = ++round % 2 ? QStringLiteral("suspended") : QStringLiteral("stopped");
        changed = false;
        QElapsedTimer clock;
        clock.start();
        // The admin request runs its own event loop: the update may land while it waits.
        if (!service.set_box_state(2, next) ||
            !wait_until([&] { return changed && box->state() == next; })) {
            state.SkipWithError("the change did not arrive");
            break;
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1000.0);
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["median_ms"] = samples[samples.size() / 2];
        state.counters["max_ms"] = samples.back();
    }
    qrl_install_app(nullptr);
}
BENCHMARK(BM_service_change_to_box_state)
    ->Iterations(CHANGES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
