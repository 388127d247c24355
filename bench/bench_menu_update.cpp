// From a box state change in the service to that box's entry in the tray menu showing the new
// state line: the admin request that changes the state (timed from before it is sent), the
// service's box_updated event over the push channel on loopback, QRLBox.state, the real
// QRLStatusMenuController's entry. Median over 20 changes (goal <= 50 ms, as for the box state
// alone: the menu should add nothing a user could notice).
//
//   cmake --build build --target bench_menu_update && build/bin/bench_menu_update
//
// Runs the built quarlo-devservice (as the tests do) with a private data dir, on Qt's
// offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "PushBench.h"
#include "QRLBoxMenuController.h"
#include "QRLConnectedState.h"
#include "QRLStatusMenuController.h"

#include <QAction>
#include <QApplication>

namespace {

using namespace push_bench;

constexpr int CHANGES = 20;

// Connected throughout: the menu follows the app object's "connected".
class MenuBenchApp : public BenchApp
{
public:
    bool connected() const override { return state.connected(); }
    QObject *app_object() const override { return const_cast<QRLConnectedState *>(&state); }

    QRLConnectedState state{true};
};

void BM_service_change_to_menu_entry(benchmark::State &state)
{
    QRLDevService service;
    if (!start_service(service, state))
        return;
    MenuBenchApp app;
    install_app(app, service);
    QRLStatusMenuController menu(nullptr, false);
    menu.setup_menu();
    QRLPusher pusher;
    if (!fetch_and_connect(app, pusher, state))
        return;
    const auto box = app.box_list->find_box_by_id(2);
    QRLBoxMenuController *entry = box ? menu.box_menu_controller(box.get()) : nullptr;
    QAction *state_item = entry ? entry->item(QStringLiteral("state")) : nullptr;
    if (!state_item) {
        state.SkipWithError("no menu entry for box 2");
        return;
    }

    time_state_changes(
        state, service,
        [&](const QString &next) {
            const QString before = state_item->text();
            return
                [&, next, before] { return box->state() == next && state_item->text() != before; };
        },
        "the change did not reach the menu");
    menu.teardown_menu();
    qrl_install_app(nullptr);
}
BENCHMARK(BM_service_change_to_menu_entry)
    ->Iterations(CHANGES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
