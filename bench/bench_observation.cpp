// Cost of a change of an observed property, next to a plain Qt signal emitted to one lambda.
//
//   cmake --build build --target bench_observation && build/bin/bench_observation
//
// Every case sets an int property to a new value (so no observer filters it) and counts the
// callbacks. After the runs, the ratios to the plain signal are printed.

#include "QRLObserver.h"

#include <QCoreApplication>
#include <QPointer>
#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The observed object of every case. Its number and child properties name a notify signal, while
// twice has none, so a change of twice can be noticed only through a dependency declared
// elsewhere, as derived() does.
class BenchNode : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int number READ number WRITE set_number NOTIFY number_changed)
    Q_PROPERTY(BenchNode *child READ child WRITE set_child NOTIFY child_changed)
    Q_PROPERTY(int twice READ twice)

public:
    int number() const { return _number; }
    // Emits on each call without comparing old and new values, so one call means one notification.
    // The checks at the end of the cases count on this.
    void set_number(int number)
    {
        _number = number;
        Q_EMIT number_changed();
    }
    BenchNode *child() const { return _child; }
    void set_child(BenchNode *child)
    {
        _child = child;
        Q_EMIT child_changed();
    }
    int twice() const { return 2 * _number; }

Q_SIGNALS:
    void number_changed();
    void child_changed();

private:
    int _number = 0;
    // Not owned: the pointer turns null by itself when the child is destroyed.
    QPointer<BenchNode> _child;
};

namespace {

// The baseline: main() divides the other medians by this one.
void plain_signal(benchmark::State &state)
{
    BenchNode node;
    long calls = 0;
    QObject::connect(&node, &BenchNode::number_changed, [&] { ++calls; });
    int i = 0;
    for (auto _ : state)
        node.set_number(++i);
    benchmark::DoNotOptimize(calls);
}

// Runs once per Arg, with that many observers on the same property. Each change must reach all of
// them, so 1,000 iterations with 10 observers have to give 10,000 calls.
void observed(benchmark::State &state)
{
    const int observers = int(state.range(0));
    BenchNode node;
    long calls = 0;
    // Declared after node and calls, so the observers are destroyed before the object they watch
    // and the counter their callbacks write to.
    std::vector<std::unique_ptr<QRLObserver>> list;
    for (int k = 0; k < observers; ++k) {
        list.push_back(std::make_unique<QRLObserver>());
        list.back()->observe(&node, "number",
                             [&](const QVariant &, const QRLChange &) { ++calls; });
    }
    int i = 0;
    for (auto _ : state)
        node.set_number(++i);
    benchmark::DoNotOptimize(calls);
    if (calls != long(state.iterations()) * observers)
        state.SkipWithError("missed notifications");
}

// Changes only the last object of the path, so the cost is that of a notification from the leaf,
// not of following a replaced child. The check also fails if observe() itself were to call the
// callback.
void key_path_depth_3(benchmark::State &state)
{
    BenchNode leaf, middle, root;
    middle.set_child(&leaf);
    root.set_child(&middle);
    long calls = 0;
    QRLObserver observer;
    observer.observe(&root, "child.child.number",
                     [&](const QVariant &, const QRLChange &) { ++calls; });
    int i = 0;
    for (auto _ : state)
        leaf.set_number(++i);
    if (calls != long(state.iterations()))
        state.SkipWithError("missed notifications");
}

void derived(benchmark::State &state)
{
    // Ties twice to number for the whole class, not for one node. The library may enter this
    // function several times to settle the iteration count, so the declaration is repeated.
    dependent_property(&BenchNode::staticMetaObject, "twice", {"number"});
    BenchNode node;
    long calls = 0;
    QRLObserver observer;
    observer.observe(&node, "twice", [&](const QVariant &, const QRLChange &) { ++calls; });
    int i = 0;
    for (auto _ : state)
        node.set_number(++i);
    if (calls != long(state.iterations()))
        state.SkipWithError("missed notifications");
}

// Keeps the measured times so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // Five repetitions give several aggregates, such as mean and median; only the median
            // is kept, and not from a run that was skipped with an error.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                !run.error_occurred) {
                std::string name = run.run_name.function_name;
                // The argument becomes part of the key, as in "observed/1" and "observed/10";
                // without it the second case would overwrite the first.
                if (!run.run_name.args.empty())
                    name += "/" + run.run_name.args;
                times[name] = run.GetAdjustedCPUTime();
            }
        }
        // The base class prints the usual table, which would be missing without this call.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

// Medians of five runs: the machine may be busy with other work.
BENCHMARK(plain_signal)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(observed)->Arg(1)->Arg(10)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(key_path_depth_3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(derived)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto plain = reporter.times.find("plain_signal");
    // A filter on the command line can leave the baseline out; then there is nothing to divide by
    // and no ratios are printed. With a baseline of 10 ns, a case of 35 ns prints 3.50.
    if (plain != reporter.times.end() && plain->second > 0) {
        std::printf("\nRatio to a plain signal emitted to one lambda (median CPU time; goal for "
                    "one observer: "
                    "<= 5):\n");
        for (const auto &[name, time] : reporter.times) {
            if (name != "plain_signal")
                std::printf("  %-22s %6.2f\n", name.c_str(), time / plain->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}

#include "bench_observation.moc"
