// The app's file sync side by side with what a developer would run instead, in one run against
// dev-service boxes (real sshd and unison on loopback), each tool on a box of its own:
//   - both_ways/<tool>/files:N: in a tree of N files (about 20 a folder) already equal on both
//     sides, a 1 KB save until it is in the box ("to_box_ms"), then a 1 KB file written in the
//     box until it is here ("from_box_ms"); the median of 20 each. The tools: the app, and
//     unison's own watch mode (`unison -repeat watch`, the app's command line: the same
//     unison, the same ignores and ssh options over the same kind of shared connection).
//   - both_ways/<tool>/rtt:50: the same in a tree of 1,000 files with the box 25 ms away in
//     each direction (QRLLatencyRelay in front of its SSH port).
//   - burst/<tool>: in a tree of 10,000 files, 2,000 of them rewritten at once (a checkout, by
//     another thread); from the first write until every one of them is in the box, median of 5
//     ("writes_ms": how long the writing took).
//   - first_sync/<tool>: 20,000 files, 200 MB, into an empty box until all are there, median
//     of 3; the tools: the app, `rsync -a` over ssh, and one bare unison run of the app's
//     command line.
// For the app, "main_thread_max_ms" is the longest stretch its main (GUI) thread was busy.
// Each figure runs alone with --benchmark_filter (a regex over these names); QUARLO_BENCH_DEBUG=1
// turns the app's debug log on (standard error).
//
// The watch mode needs unison-fsmonitor on PATH (bench/build_unison_fsmonitor.sh builds it);
// it is copied into each box's ~/bin, where the box's unison looks for it. bench/sync_compare.sh
// builds everything and runs this in a private session.

#include "../tests/tasks/FileSyncFixture.h"
#include "QRLBoxConnection.h"
#include "QRLBoxSSH.h"
#include "QRLLatencyRelay.h"
#include "QRLPreferences.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

using namespace FileSyncFixture;

namespace {

App *g_app = nullptr;
Box *g_box = nullptr;

constexpr int WAIT_LONG_MS = 600000; // a first sync of 100,000 files on a loaded machine
constexpr std::chrono::milliseconds ONE_WAY{25};

// The longest single turn of the event loop the waits have seen: how long the app's main
// thread was busy at a stretch.
qint64 g_longest_turn_ns = 0;

bool wait_until(const std::function<bool()> &done, int timeout_ms = 120000)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QElapsedTimer turn;
        turn.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        g_longest_turn_ns = std::max(g_longest_turn_ns, turn.nsecsElapsed());
        if (done())
            return true;
        if (timer.elapsed() > timeout_ms)
            return false;
        QThread::usleep(500);
    }
}

// Keeps turning the event loop while active() says a tool is busy, until it has been idle for
// idle_ms at a stretch.
bool idle_for(int idle_ms, const std::function<bool()> &active)
{
    QElapsedTimer idle;
    idle.start();
    return wait_until([&] {
        if (active())
            idle.restart();
        return idle.elapsed() >= idle_ms;
    });
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double maximum(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double load_average()
{
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

bool run(const QString &program, const QStringList &arguments, int timeout_ms = WAIT_LONG_MS)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    return process.waitForFinished(timeout_ms) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// The box's files are its user's, as the box's own writes would leave them.
bool give_to_box_user(const QString &path)
{
    return ::getuid() != 0 || run(QStringLiteral("chown"), {"-R", "quarlo:quarlo", path});
}

// Where file number n of a tree lies: 20 files a folder, 20 folders a group, as projects have them.
QString tree_path(int file)
{
    const int folder = file / 20;
    return QStringLiteral("g%1/d%2/file%3.txt").arg(folder / 20).arg(folder).arg(file % 20);
}

// A tree of count files below root, each of size bytes (or a line) of its own content.
void write_tree(const QString &root, int count, qsizetype size = 0)
{
    QByteArray noise(size, Qt::Uninitialized);
    for (int file = 0; file < count; ++file) {
        QByteArray content = "tree " + QByteArray::number(file) + '\n';
        if (size > content.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(noise.data()),
                                                  size / 4);
            content += noise.left(size - content.size());
        }
        write_file(root + QLatin1Char('/') + tree_path(file), content);
    }
}

int files_below(const QString &root)
{
    int count = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// A new running box of the service: its JSON and its workspace.
struct NewBox
{
    QJsonObject json;
    QString workspace;

    static NewBox make(const QString &name)
    {
        static int next = 0;
        const std::unique_ptr<QRLBox> made =
            g_box->make_running_box(QStringLiteral("%1-%2").arg(name).arg(++next));
        if (!made)
            return {};
        const qint64 id = made->id().toLongLong();
        return NewBox{g_box->service.box(id), g_box->workspace_of(id)};
    }
    bool valid() const { return !json.isEmpty(); }
    quint16 port() const { return quint16(json.value(QStringLiteral("port")).toInt()); }
};

// One tool that keeps a local folder and a box's workspace equal.
class Syncer
{
public:
    virtual ~Syncer() = default;
    // Starts it and waits until its first sync has ended and it watches both sides; an error
    // when it did not.
    virtual QString start() = 0;
    // Waits until it has stopped working on the changes before.
    virtual bool quiet() = 0;
    virtual QString local_root() const = 0;
    // Why it stopped working on its own, or nothing while it works.
    virtual QString failure() { return {}; }
};

// The app's file sync of a box, as the app runs it.
class AppSyncer : public Syncer
{
public:
    explicit AppSyncer(const NewBox &box) : m_box(std::make_unique<QRLBox>(box.json)) {}
    ~AppSyncer() override
    {
        file_sync_of(m_box.get())->set_enabled(false);
        wait_until([this] { return !task()->child_process(); });
    }
    QRLFileSyncTask *task() const { return file_sync_of(m_box.get())->make_task(); }
    QString local_root() const override { return task()->local_path(); }
    QString start() override
    {
        file_sync_of(m_box.get())->set_enabled(true);
        if (!wait_until([this] { return settled() && task()->box_watched(); }, WAIT_LONG_MS))
            return QStringLiteral("first run did not end: state %1, %2")
                .arg(QRLFileSyncTask::state_name(task()->state()),
                     task()->last_error_message().toString());
        return {};
    }
    bool settled() const
    {
        return !task()->child_process() && task()->state() == QRLFileSyncTask::State::Monitoring;
    }
    // A run's own writes may still start one more run (which finds nothing): quiet once no
    // run has been going for a little longer than the watchers' latency.
    bool quiet() override
    {
        return idle_for(1500, [this] { return !settled(); });
    }

private:
    std::unique_ptr<QRLBox> m_box;
};

// `unison -repeat watch` with the app's command line for the box (its ignores, its ssh options
// over a shared connection of the app's kind), keeping the folder the app would use.
class WatchSyncer : public Syncer
{
public:
    explicit WatchSyncer(const NewBox &box)
        : m_box(std::make_unique<QRLBox>(box.json)), m_workspace(box.workspace)
    {}
    ~WatchSyncer() override
    {
        m_unison.kill();
        m_unison.waitForFinished(10000);
        task()->connection()->close();
    }
    QRLFileSyncTask *task() const { return file_sync_of(m_box.get())->make_task(); }
    QString local_root() const override { return task()->local_path(); }

    QString start() override
    {
        const QString monitor = QStandardPaths::findExecutable(QStringLiteral("unison-fsmonitor"));
        if (monitor.isEmpty())
            return QStringLiteral("no unison-fsmonitor on PATH (bench/build_unison_fsmonitor.sh)");
        // The box's unison finds it in the box's ~/bin (see the server command below).
        const QString box_bin = QFileInfo(m_workspace).path() + QStringLiteral("/bin");
        QDir().mkpath(box_bin);
        QFile::remove(box_bin + QStringLiteral("/unison-fsmonitor"));
        if (!QFile::copy(monitor, box_bin + QStringLiteral("/unison-fsmonitor")))
            return QStringLiteral("cannot copy unison-fsmonitor into the box");
        // A new box's sshd may refuse the first tries, as the app's own master would see.
        QRLBoxConnection *connection = task()->connection();
        QElapsedTimer since_open;
        if (!wait_until([&] {
                if (!connection->child_process() &&
                    (!since_open.isValid() || since_open.elapsed() > 200)) {
                    connection->open(m_box->host(), m_box->port());
                    since_open.start();
                }
                return connection->is_open();
            }))
            return QStringLiteral("the shared connection did not open");
        QDir().mkpath(local_root());
        QDir().mkpath(QDir::homePath() + QStringLiteral("/.unison"));
        QStringList arguments = task()->unison_arguments(false);
        arguments << QStringLiteral("-repeat") << QStringLiteral("watch")
                  << QStringLiteral("-servercmd") << QStringLiteral("PATH=$HOME/bin:$PATH unison");
        // Its output goes to a file, not a pipe: its ssh makes the standard error it inherits
        // non-blocking, and a pipe the benchmark does not drain at once would then fail unison's
        // writes (it ends mid-transfer with exit code 2).
        const QString log = m_scratch.filePath(QStringLiteral("unison.log"));
        m_unison.setStandardOutputFile(log, QIODevice::Append);
        m_unison.setStandardErrorFile(log, QIODevice::Append);
        m_unison.start(QRLBoxSSH::executable(QRLFileSyncTask::EXECUTABLE_NAME), arguments);
        m_log.setFileName(log);
        m_last_output.start();
        if (!wait_until(
                [this] {
                    read_log();
                    return m_syncs > 0 || m_unison.state() == QProcess::NotRunning;
                },
                WAIT_LONG_MS) ||
            m_unison.state() == QProcess::NotRunning)
            return QStringLiteral("unison -repeat watch did not sync: %1")
                .arg(QString::fromUtf8(m_output.right(600)));
        return {};
    }

    QString failure() override
    {
        if (m_unison.state() != QProcess::NotRunning)
            return {};
        read_log();
        return QStringLiteral("unison -repeat watch ended (%1 %2): %3")
            .arg(m_unison.exitStatus() == QProcess::CrashExit ? QStringLiteral("signal")
                                                              : QStringLiteral("exit code"))
            .arg(m_unison.exitCode())
            .arg(QString::fromUtf8(m_output.right(600)));
    }

    // Quiet once it has printed nothing for a while (it prints as a sync starts and ends).
    bool quiet() override
    {
        return m_unison.state() == QProcess::Running && idle_for(1000, [this] {
                   read_log();
                   return m_last_output.elapsed() < 1000;
               });
    }

private:
    std::unique_ptr<QRLBox> m_box;
    QString m_workspace;
    // What unison wrote since the last look: the end of its output kept for errors, and the syncs
    // it finished (it ends each with one of two lines, then watches again).
    void read_log()
    {
        if (!m_log.isOpen() && !m_log.open(QIODevice::ReadOnly))
            return;
        const QByteArray output = m_log.readAll();
        if (output.isEmpty())
            return;
        m_last_output.restart();
        m_output = (m_output + output).right(4096);
        m_syncs +=
            int(output.count("Synchronization complete")) + int(output.count("Nothing to do"));
    }

    QTemporaryDir m_scratch;
    QProcess m_unison;
    QFile m_log;
    QByteArray m_output;
    QElapsedTimer m_last_output;
    int m_syncs = 0;
};

enum class Tool { App, Watch };

std::unique_ptr<Syncer> make_syncer(Tool tool, const NewBox &box)
{
    if (tool == Tool::App)
        return std::make_unique<AppSyncer>(box);
    return std::make_unique<WatchSyncer>(box);
}

// The same tree of files on both sides, as after an earlier sync, before the tool starts.
bool equal_trees(const QString &local, const QString &workspace, int files)
{
    write_tree(local, files);
    return run(QStringLiteral("cp"), {"-a", local + "/.", workspace}) &&
           give_to_box_user(workspace);
}

void remove_trees(const QString &local, const QString &workspace)
{
    QDir(local).removeRecursively();
    const QStringList entries =
        QDir(workspace).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const QString path = workspace + QLatin1Char('/') + entry;
        if (!QDir(path).removeRecursively())
            QFile::remove(path);
    }
}

// A 1 KB change written on one side until it is on the other; its time in ms, or a negative
// value when it did not arrive.
double one_change(Syncer &syncer, const QString &from, const QString &to, bool in_box,
                  const QByteArray &content)
{
    const QString name = QStringLiteral("saved.txt");
    QElapsedTimer timer;
    timer.start();
    if (in_box)
        Box::write_in_workspace(from, name, content);
    else
        write_file(from + QLatin1Char('/') + name, content);
    if (!wait_until([&] {
            return read_file(to + QLatin1Char('/') + name) == content ||
                   !syncer.failure().isEmpty();
        }) ||
        !syncer.failure().isEmpty())
        return -1;
    return double(timer.nsecsElapsed()) / 1e6;
}

void both_ways(benchmark::State &state, Tool tool, int files, bool far)
{
    std::unique_ptr<QRLLatencyRelay> relay;
    NewBox box = NewBox::make(QStringLiteral("both"));
    if (far && box.valid()) {
        relay = std::make_unique<QRLLatencyRelay>(box.port(), ONE_WAY);
        box.json.insert(QStringLiteral("port"), int(relay->port()));
    }
    if (!box.valid()) {
        state.SkipWithError("no box");
        return;
    }
    std::unique_ptr<Syncer> syncer = make_syncer(tool, box);
    if (!equal_trees(syncer->local_root(), box.workspace, files)) {
        state.SkipWithError("cannot write the tree");
        return;
    }
    if (const QString error = syncer->start(); !error.isEmpty()) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    std::vector<double> to_box;
    std::vector<double> from_box;
    int round = 0;
    g_longest_turn_ns = 0;
    for (auto _ : state) {
        const QByteArray filler(1024 - 16, 'x');
        const QByteArray here = "here " + QByteArray::number(++round) + '\n' + filler;
        const QByteArray there = "there " + QByteArray::number(round) + '\n' + filler;
        const bool ready = syncer->quiet();
        const double out =
            ready ? one_change(*syncer, syncer->local_root(), box.workspace, false, here) : -1;
        const double in =
            out >= 0 && syncer->quiet()
                ? one_change(*syncer, box.workspace, syncer->local_root(), true, there)
                : -1;
        if (in < 0) {
            state.SkipWithError((QStringLiteral("a change did not arrive. ") + syncer->failure())
                                    .toStdString()
                                    .c_str());
            break;
        }
        to_box.push_back(out);
        from_box.push_back(in);
        state.SetIterationTime((out + in) / 1000);
    }
    state.counters["to_box_ms"] = median(to_box);
    state.counters["to_box_max_ms"] = maximum(to_box);
    state.counters["from_box_ms"] = median(from_box);
    state.counters["from_box_max_ms"] = maximum(from_box);
    if (tool == Tool::App)
        state.counters["main_thread_max_ms"] = double(g_longest_turn_ns) / 1e6;
    state.counters["load"] = load_average();
    const QString local = syncer->local_root();
    syncer.reset();
    remove_trees(local, box.workspace);
}

// 2,000 of the 10,000 files rewritten at once; from the first write until all are in the box.
void burst(benchmark::State &state, Tool tool)
{
    constexpr int files = 10000;
    constexpr int changed = 2000;
    const NewBox box = NewBox::make(QStringLiteral("burst"));
    if (!box.valid()) {
        state.SkipWithError("no box");
        return;
    }
    std::unique_ptr<Syncer> syncer = make_syncer(tool, box);
    if (!equal_trees(syncer->local_root(), box.workspace, files)) {
        state.SkipWithError("cannot write the tree");
        return;
    }
    if (const QString error = syncer->start(); !error.isEmpty()) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    std::vector<double> times;
    std::vector<double> writes; // how long writing the burst took
    int round = 0;
    g_longest_turn_ns = 0;
    for (auto _ : state) {
        if (!syncer->quiet()) {
            state.SkipWithError((QStringLiteral("the tool did not settle. ") + syncer->failure())
                                    .toStdString()
                                    .c_str());
            break;
        }
        const QByteArray tag = "burst " + QByteArray::number(++round) + ' ';
        QElapsedTimer timer;
        timer.start();
        // Written by another thread, as a checkout in another process would: the app's main
        // thread takes the watcher's news meanwhile.
        const QString local = syncer->local_root();
        std::future<double> written = std::async(std::launch::async, [&] {
            for (int file = 0; file < changed; ++file)
                write_file(local + QLatin1Char('/') + tree_path(file),
                           tag + QByteArray::number(file));
            return double(timer.nsecsElapsed()) / 1e6;
        });
        std::set<int> pending;
        for (int file = 0; file < changed; ++file)
            pending.insert(file);
        const bool equal = wait_until(
            [&] {
                if (written.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    return false;
                for (auto it = pending.begin(); it != pending.end();)
                    it = read_file(box.workspace + QLatin1Char('/') + tree_path(*it)) ==
                                 tag + QByteArray::number(*it)
                             ? pending.erase(it)
                             : std::next(it);
                return pending.empty() || !syncer->failure().isEmpty();
            },
            WAIT_LONG_MS);
        writes.push_back(written.get());
        if (!equal || !syncer->failure().isEmpty()) {
            state.SkipWithError(
                (QStringLiteral("the burst did not reach the box. ") + syncer->failure())
                    .toStdString()
                    .c_str());
            break;
        }
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        state.SetIterationTime(times.back() / 1000);
    }
    state.counters["median_ms"] = median(times);
    state.counters["max_ms"] = maximum(times);
    state.counters["writes_ms"] = median(writes);
    if (tool == Tool::App)
        state.counters["main_thread_max_ms"] = double(g_longest_turn_ns) / 1e6;
    state.counters["load"] = load_average();
    const QString local = syncer->local_root();
    syncer.reset();
    remove_trees(local, box.workspace);
}

enum class Copier { App, Rsync, Unison };

// 20,000 files of 10 KB into an empty box, until the box holds all of them.
void first_sync(benchmark::State &state, Copier copier)
{
    constexpr int files = 20000;
    QTemporaryDir scratch;
    const QString source = scratch.path() + QStringLiteral("/tree");
    write_tree(source, files, 10 * 1024);
    std::vector<double> times;
    g_longest_turn_ns = 0;
    for (auto _ : state) {
        const NewBox box = NewBox::make(QStringLiteral("first"));
        if (!box.valid()) {
            state.SkipWithError("no box");
            break;
        }
        auto app_box = std::make_unique<QRLBox>(box.json);
        QRLFileSyncTask *task = file_sync_of(app_box.get())->make_task();
        const QString local = task->local_path();
        QDir().mkpath(QFileInfo(local).path());
        if (!run(QStringLiteral("cp"), {"-a", source, local})) {
            state.SkipWithError("cannot copy the tree");
            break;
        }
        QElapsedTimer timer;
        timer.start();
        bool done = false;
        if (copier == Copier::App) {
            file_sync_of(app_box.get())->set_enabled(true);
            done = wait_until(
                [&] {
                    return !task->child_process() &&
                           task->state() == QRLFileSyncTask::State::Monitoring &&
                           task->last_synced_at().isValid() && files_below(box.workspace) == files;
                },
                WAIT_LONG_MS);
        } else if (copier == Copier::Rsync) {
            const QString rsh = (QStringList{QStringLiteral("ssh"), QStringLiteral("-p"),
                                             QString::number(box.port()), QStringLiteral("-o"),
                                             QStringLiteral("StrictHostKeyChecking=accept-new"),
                                             QStringLiteral("-o"), QStringLiteral("BatchMode=yes")}
                                 << QRLBoxSSH::identity_options())
                                    .join(QLatin1Char(' '));
            done = run(QStringLiteral("rsync"),
                       {"-a", "-e", rsh, local + "/",
                        QRLBoxSSH::login(box.json.value("host").toVariant()) + ":workspace/"});
        } else {
            done = run(QRLBoxSSH::executable(QRLFileSyncTask::EXECUTABLE_NAME),
                       task->unison_arguments(true));
        }
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (copier == Copier::App) {
            file_sync_of(app_box.get())->set_enabled(false);
            wait_until([task] { return !task->child_process(); });
        }
        if (!done || files_below(box.workspace) != files) {
            state.SkipWithError("the box did not get every file");
            break;
        }
        times.push_back(ms);
        state.SetIterationTime(ms / 1000);
        app_box.reset();
        remove_trees(local, box.workspace);
    }
    state.counters["median_ms"] = median(times);
    state.counters["max_ms"] = maximum(times);
    if (copier == Copier::App)
        state.counters["main_thread_max_ms"] = double(g_longest_turn_ns) / 1e6;
    state.counters["load"] = load_average();
}

void register_all()
{
    const auto name = [](Tool tool) { return tool == Tool::App ? "app" : "watch"; };
    for (Tool tool : {Tool::App, Tool::Watch}) {
        for (int files : {1000, 10000, 100000})
            benchmark::RegisterBenchmark(
                QStringLiteral("both_ways/%1/files:%2")
                    .arg(name(tool))
                    .arg(files)
                    .toStdString()
                    .c_str(),
                [tool, files](benchmark::State &state) { both_ways(state, tool, files, false); })
                ->Iterations(20)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    for (Tool tool : {Tool::App, Tool::Watch})
        benchmark::RegisterBenchmark(
            QStringLiteral("both_ways/%1/rtt:50").arg(name(tool)).toStdString().c_str(),
            [tool](benchmark::State &state) { both_ways(state, tool, 1000, true); })
            ->Iterations(20)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (Tool tool : {Tool::App, Tool::Watch})
        benchmark::RegisterBenchmark(
            QStringLiteral("burst/%1").arg(name(tool)).toStdString().c_str(),
            [tool](benchmark::State &state) { burst(state, tool); })
            ->Iterations(5)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    const std::pair<Copier, const char *> copiers[] = {
        {Copier::App, "app"}, {Copier::Rsync, "rsync"}, {Copier::Unison, "unison"}};
    for (const auto &[copier, label] : copiers)
        benchmark::RegisterBenchmark(
            (std::string("first_sync/") + label).c_str(),
            [copier](benchmark::State &state) { first_sync(state, copier); })
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    QRLTest::use_private_home(home.path());
    QApplication app(argc, argv);
    App test_app;
    qrl_install_app(&test_app);
    install_settings_and_store();
    Box box;
    const QString error = box.start(test_app);
    if (!error.isEmpty()) {
        qCritical().noquote() << "dev service:" << error;
        return 1;
    }
    g_app = &test_app;
    g_box = &box;
    // The app's debug log on standard error, to see where a slow figure's time went.
    if (qEnvironmentVariableIsSet("QUARLO_BENCH_DEBUG"))
        QRLPreferences::set_value(QRLPreferences::Debug, true);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    test_app.manager.kill_all();
    qrl_install_app(nullptr);
    return 0;
}
