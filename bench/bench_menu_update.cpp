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

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBoxCollection.h"
#include "QRLBoxMenuController.h"
#include "QRLConnectedState.h"
#include "QRLDevService.h"
#include "QRLPusher.h"
#include "QRLSettings.h"
#include "QRLStatusMenuController.h"
#include "QRLUser.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

constexpr int CHANGES = 20;
constexpr int WAIT_MS = 15000;

class BenchApp : public QRLAppInterface
{
public:
    QRLAPI *api() const override { return facade.get(); }
    QRLBoxCollection *boxes() const override { return box_list.get(); }
    QRLUser *current_user() const override { return user.get(); }
    bool connected() const override { return state.connected(); }
    QObject *app_object() const override { return const_cast<QRLConnectedState *>(&state); }

    std::unique_ptr<QRLAPI> facade;
    std::unique_ptr<QRLBoxCollection> box_list;
    std::unique_ptr<QRLUser> user;
    QRLConnectedState state{true};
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

void BM_service_change_to_menu_entry(benchmark::State &state)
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
    QRLStatusMenuController menu(nullptr, false);
    menu.setup_menu();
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
    // service, so the figure is the push path and the menu, not sshd's start-up.
    const auto box = app.box_list->find_box_by_id(2);
    QRLBoxMenuController *entry = box ? menu.box_menu_controller(box.get()) : nullptr;
    QAction *state_item = entry ? entry->item(QStringLiteral("state")) : nullptr;
    if (!state_item || !wait_until([&] { return pusher.connected(); })) {
        state.SkipWithError("no menu entry for box 2, or push channel not connected");
        return;
    }

    std::vector<double> samples;
    int round = 0;
    for (auto _ : state) {
        const QString next = ++round % 2 ? QStringLiteral("suspended") : QStringLiteral("stopped");
        const QString before = state_item->text();
        QElapsedTimer clock;
        clock.start();
        // The admin request runs its own event loop: the update may land while it waits.
        if (!service.set_box_state(2, next) ||
            !wait_until([&] { return box->state() == next && state_item->text() != before; })) {
            state.SkipWithError("the change did not reach the menu");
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
