// Handling of a box list fetch next to the bare JSON parse of the same answer, in one run.
//
//   cmake --build build --target bench_box_collection && build/bin/bench_box_collection
//
// The collection already holds all 10,000 boxes, each observed by one observer (as a menu item
// per box would be); every answer changes the state of 1% of them. "fetch_handling" is what
// the app does with a /boxes answer: parse it into a response, then merge it (update in place,
// notify the observers; argument 1, or 0 for the same without observers). Goal: fetch_handling <=
// 3x parse. The ratio is printed at the end. "unchanged_fetch_handling" is the same answer
// every time (a quiet account's poll), which must cost little more than the parse.

#include "QRLBoxCollection.h"
#include "QRLOAuthResponse.h"
#include "QRLObserver.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int BOXES = 10000;

// The /boxes answer; `round` decides which 1% of the boxes are "stopped" instead of "running".
QByteArray boxes_answer(int round)
{
    QJsonArray boxes;
    for (int id = 1; id <= BOXES; ++id) {
        const bool changed = id % 100 == 0 && round % 2 == 1;
        boxes.append(QJsonObject{{"id", id},
                                 {"name", QStringLiteral("box-%1").arg(id)},
                                 {"state", changed ? "stopped" : "running"},
                                 {"host", "127.0.0.1"},
                                 {"port", 20000 + id}});
    }
    return QJsonDocument(QJsonObject{{"boxes", boxes}}).toJson(QJsonDocument::Compact);
}

void parse(benchmark::State &state)
{
    const QByteArray text = boxes_answer(0);
    for (auto _ : state) {
        QJsonDocument document = QJsonDocument::fromJson(text);
        benchmark::DoNotOptimize(document);
    }
    state.counters["bytes"] = double(text.size());
}

void fetch_handling(benchmark::State &state)
{
    const bool with_observers = state.range(0) != 0;
    const QByteArray texts[2] = {boxes_answer(0), boxes_answer(1)};
    QRLBoxCollection boxes;
    boxes.merge(QRLOAuthResponse(200, texts[0]).json());
    if (boxes.count() != BOXES)
        state.SkipWithError("the collection did not fill");

    std::vector<std::unique_ptr<QRLObserver>> observers;
    long notified = 0;
    for (const auto &box : boxes.boxes()) {
        if (!with_observers)
            break;
        auto observer = std::make_unique<QRLObserver>();
        observer->observe(box.get(), QStringLiteral("state"),
                          [&notified](const QVariant &, const QRLChange &) { ++notified; });
        observers.push_back(std::move(observer));
    }

    int round = 1;
    for (auto _ : state) {
        const QRLOAuthResponse response(200, texts[round % 2]);
        if (boxes.merge(response.json()))
            state.SkipWithError("merge failed");
        ++round;
    }
    if (with_observers && notified != long(state.iterations()) * (BOXES / 100))
        state.SkipWithError("missed or extra notifications");
}

// The 30 s poll of a quiet account: the same answer again. Parsed, compared with the list merged
// last, and nothing announced.
void unchanged_fetch_handling(benchmark::State &state)
{
    const QByteArray text = boxes_answer(0);
    QRLBoxCollection boxes;
    boxes.merge(QRLOAuthResponse(200, text).json());
    long notified = 0;
    std::vector<std::unique_ptr<QRLObserver>> observers;
    for (const auto &box : boxes.boxes()) {
        auto observer = std::make_unique<QRLObserver>();
        observer->observe(box.get(), QStringLiteral("state"),
                          [&notified](const QVariant &, const QRLChange &) { ++notified; });
        observers.push_back(std::move(observer));
    }
    for (auto _ : state) {
        const QRLOAuthResponse response(200, text);
        if (boxes.merge(response.json()))
            state.SkipWithError("merge failed");
    }
    if (notified != 0)
        state.SkipWithError("an unchanged answer was announced");
}

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min" &&
                !run.error_occurred)
                times[run.run_name.function_name +
                      (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
                    run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

// The machine may be busy with other work: nine runs each, and the ratio of the fastest runs
// (the ones least disturbed).
static double fastest(const std::vector<double> &times)
{
    return *std::min_element(times.begin(), times.end());
}
BENCHMARK(parse)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(fetch_handling)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);

BENCHMARK(unchanged_fetch_handling)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Runs of the cases alternate, so that other work on the machine disturbs both alike.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int args_count = int(args.size());
    benchmark::Initialize(&args_count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto parse_time = reporter.times.find("parse");
    const auto fetch_time = reporter.times.find("fetch_handling/1");
    const auto bare_time = reporter.times.find("fetch_handling/0");
    if (parse_time != reporter.times.end() && fetch_time != reporter.times.end() &&
        parse_time->second > 0)
        std::printf(
            "\nfetch_handling / parse (fastest of nine, CPU time; goal <= 3): %.2f (without "
            "observers: %.2f)\n",
            fetch_time->second / parse_time->second,
            bare_time != reporter.times.end() ? bare_time->second / parse_time->second : 0.0);
    benchmark::Shutdown();
    return 0;
}
