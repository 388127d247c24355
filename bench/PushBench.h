#pragma once

// What the push benchmarks share: the dev service with the app's settings pointed at it, an
// app with a signed-in API, the user and the boxes fetched, the push channel connected, and
// the timing of box state changes made in the service.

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
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace push_bench {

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

// Starts the service and points the app's settings at it; false (the run skipped) when it does
// not start.
inline bool start_service(QRLDevService &service, benchmark::State &state)
{
    if (!service.start()) {
        state.SkipWithError(qPrintable(service.error()));
        return false;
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
    return true;
}

// Makes the app's parts (after start_service: they read the settings) and installs it, signed in
// with the service's token.
inline void install_app(BenchApp &app, QRLDevService &service)
{
    app.facade = std::make_unique<QRLAPI>();
    app.box_list = std::make_unique<QRLBoxCollection>();
    app.user = std::make_unique<QRLUser>();
    qrl_install_app(&app);
    app.facade->oauth()->set_access_token(service.access_token());
}

// Fetches the user and the boxes and connects the push channel; false (the run skipped) when
// either fails.
inline bool fetch_and_connect(BenchApp &app, QRLPusher &pusher, benchmark::State &state)
{
    int fetched = 0;
    const auto count = [&](const auto &, const auto &) { ++fetched; };
    app.user->fetch(count);
    app.box_list->fetch(count);
    if (!wait_until([&] { return fetched == 2 && pusher.ready(); })) {
        state.SkipWithError("no user, boxes or push configuration");
        return false;
    }
    pusher.connect();
    if (!wait_until([&] { return pusher.connected(); })) {
        state.SkipWithError("push channel not connected");
        return false;
    }
    return true;
}

// One iteration a change: box 2 moves between "stopped" and "suspended" (neither starts an SSH
// server in the service, so the figure is the push path and not sshd's start-up). arm(next) is
// called before the change is sent and returns the condition that says it has arrived; the time
// runs from before the admin request until then. Median and maximum go into the counters.
template <typename Arm>
void time_state_changes(benchmark::State &state, QRLDevService &service, Arm arm,
                        const char *not_arrived)
{
    std::vector<double> samples;
    int round = 0;
    for (auto _ : state) {
        const QString next = ++round % 2 ? QStringLiteral("suspended") : QStringLiteral("stopped");
        const auto arrived = arm(next);
        QElapsedTimer clock;
        clock.start();
        // The admin request runs its own event loop: the update may land while it waits.
        if (!service.set_box_state(2, next) || !wait_until(arrived)) {
            state.SkipWithError(not_arrived);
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
}

} // namespace push_bench
