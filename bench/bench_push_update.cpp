// From a box state change in the service to QRLBox.state changed in the app, over the push
// channel on loopback: the admin request that changes the state (timed from before it is sent),
// the service's box_updated event, the app's handling of it. Median over 50 changes; goal
// <= 50 ms.
//
//   cmake --build build --target bench_push_update && build/bin/bench_push_update
//
// Runs the built quarlo-devservice (as the tests do) with a private data dir.

#include "PushBench.h"

#include <QCoreApplication>

namespace {

using namespace push_bench;

constexpr int CHANGES = 50;

void BM_service_change_to_box_state(benchmark::State &state)
{
    QRLDevService service;
    if (!start_service(service, state))
        return;
    BenchApp app;
    install_app(app, service);
    QRLPusher pusher;
    if (!fetch_and_connect(app, pusher, state))
        return;
    const auto box = app.box_list->find_box_by_id(2);
    if (!box) {
        state.SkipWithError("no box 2");
        return;
    }

    bool changed = false;
    QObject::connect(box.get(), &QRLBox::state_changed, box.get(), [&] { changed = true; });
    time_state_changes(
        state, service,
        [&](const QString &next) {
            changed = false;
            return [&, next] { return changed && box->state() == next; };
        },
        "the change did not arrive");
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
