// File sync against a dev service box over loopback (real unison and sshd):
//   - BM_save_reaches_the_box: a local save until the file is in the box's workspace
//     (watcher latency + one unison run); the median of 20 saves is the "median_ms" counter.
//     For a 1 KB and a 1 MB file, with runs that share one SSH connection and without.
//   - BM_bare_ssh_true, BM_bare_unison: "ssh box true", and one unison run by itself carrying a
//     1 KB save (its own handshake), for comparison; medians of 20.
//   - BM_box_change_arrives: a file written in the box's workspace until it is in the local
//     folder (the box's watcher, its latency and one run), median of 20.
//   - BM_lsyncd_save: the same 1 KB save pushed to the box by lsyncd (delay=1, rsync over ssh,
//     what a Linux developer would use instead), median of 20, in the same run as the others.
//   - BM_save_after_burst: 1,000 files written at once and synced to the box, then one save;
//     the time from the save until it is in the box, median of 10 ("median_ms").
//   - BM_save_in_large_tree: the same single save in a folder that holds 1,000, 10,000 and
//     100,000 files (about 20 a folder), median of 20, and the longest stretch the main thread
//     was busy meanwhile.
//   - BM_save_over_latency, BM_box_change_over_latency: the 1 KB save each way with the box
//     25 ms away in each direction (a 50 ms round trip, QRLLatencyRelay in front of its SSH
//     port), median of 20; BM_cat_over_latency, the floor: `cat > file` in the box over the same
//     shared connection.
//   - BM_first_sync: switching the sync on for a tree of 20,000 files / 200 MB on one side
//     and nothing on the other, until the first sync has ended, into an empty box and into an
//     empty folder here, copied in bulk and (as before) by unison file by file; median of 5.
//     BM_first_sync_rsync: `rsync -a` over ssh of the same tree into the empty box. The same
//     for 2,000 files / 20 MB through the latency relay (BM_first_sync_over_latency,
//     BM_first_sync_rsync_over_latency).
//   - BM_idle_cpu: CPU the app uses (all its threads, children not counted) while monitoring a
//     tree of 10,000 files with nothing changing, as a percentage of one core, over
//     QUARLO_IDLE_SECONDS (default 60).
//
//   cmake --build build --target bench_file_sync && build/bin/bench_file_sync
//
// The save and box-change cases also count the runs per save ("runs_per_save": more than 1
// is a run's own writes starting another).
//
// Everything lives in a temporary HOME and a temporary service data dir.

#include "../tests/tasks/FileSyncFixture.h"
#include "QRLBoxConnection.h"
#include "QRLBoxSSH.h"
#include "QRLLatencyRelay.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <sys/resource.h>

using namespace FileSyncFixture;

namespace {

App *g_app = nullptr;
Box *g_box = nullptr;

// The longest single turn of the event loop the waits below have seen: how long the app's main
// thread (the GUI thread in the app) was busy at a stretch.
qint64 g_longest_turn_ns = 0;

bool wait_for(const std::function<bool()> &condition, int timeout_ms = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QElapsedTimer turn;
        turn.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        g_longest_turn_ns = std::max(g_longest_turn_ns, turn.nsecsElapsed());
        QThread::usleep(500);
    }
    return true;
}

bool settled(QRLFileSyncTask *task, int timeout_ms = 120000)
{
    return wait_for(
        [task] {
            return !task->child_process() && task->state() == QRLFileSyncTask::State::Monitoring;
        },
        timeout_ms);
}

bool quiet(QRLFileSyncTask *task);

// Waits for the first run of a new box, which copies the whole tree: up to 300 s, as a tree of
// 10,000 files on a loaded machine takes longer than the usual wait. Says where it stopped
// when it did not end, so that a skipped case tells why.
std::string first_run_failure(QRLFileSyncTask *task)
{
    if (settled(task, 300000))
        return {};
    return QStringLiteral("first run did not end: state %1, %2")
        .arg(QRLFileSyncTask::state_name(task->state()),
             task->last_error_message().toString().isEmpty()
                 ? QStringLiteral("no error")
                 : task->last_error_message().toString())
        .toStdString();
}

double cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The runs a task finishes while it lives: a save that costs more than one is echoing.
struct RunCounter
{
    explicit RunCounter(QRLFileSyncTask *task)
    {
        m_connection =
            QObject::connect(task, &QRLFileSyncTask::run_finished, task, [this] { ++count; });
    }
    ~RunCounter() { QObject::disconnect(m_connection); }
    int count = 0;

private:
    QMetaObject::Connection m_connection;
};

// Args: the size of the saved file in KB, and whether the runs share one SSH connection.
void BM_save_reaches_the_box(benchmark::State &state)
{
    const QByteArray filler(int(state.range(0)) * 1024 - 16, 'x');
    g_app->timing.share_connection = state.range(1) != 0;
    const std::unique_ptr<QRLBox> box = g_box->make_box();
    g_app->timing.share_connection = true;
    file_sync_of(box.get())->set_enabled(true);
    QRLFileSyncTask *task = file_sync_of(box.get())->file_sync_task();
    if (!settled(task) ||
        (state.range(1) && !wait_for([task] { return task->connection()->is_open(); }))) {
        state.SkipWithError("first run did not end");
        return;
    }
    const RunCounter runs(task);
    std::vector<double> times;
    int round = 0;
    for (auto _ : state) {
        const QByteArray content = "save " + QByteArray::number(++round) + "\n" + filler;
        QElapsedTimer timer;
        timer.start();
        write_file(task->local_path() + "/saved.txt", content);
        if (!wait_for([&] { return read_file(g_box->workspace() + "/saved.txt") == content; })) {
            state.SkipWithError("the save did not reach the box");
            return;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
        quiet(task); // the next save starts from a quiet task
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
    state.counters["runs_per_save"] = double(runs.count) / double(times.size());
    file_sync_of(box.get())->set_enabled(false);
    wait_for([task] { return !task->child_process(); });
}
BENCHMARK(BM_save_reaches_the_box)
    ->ArgNames({"kb", "shared"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Runs a program to its end; its wall time in milliseconds, or a negative value on failure.
double timed_run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning().noquote() << program << "failed:" << process.readAllStandardError().left(2000);
        return -1;
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

// What the sync costs at least, next to the save figures: "ssh box true" (a handshake and a
// command), and one bare unison run of the same command line as the app's (its own handshake)
// that carries a 1 KB save. Medians of 20.
void BM_bare_ssh_true(benchmark::State &state)
{
    const std::unique_ptr<QRLBox> box = g_box->make_box();
    const QStringList arguments =
        QStringList{QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
                    QStringLiteral("-o"), QStringLiteral("BatchMode=yes")}
        << QRLBoxSSH::identity_options() << QStringLiteral("-p") << box->port().toString()
        << QRLBoxSSH::login(box->host()) << QStringLiteral("true");
    std::vector<double> times;
    for (auto _ : state) {
        const double ms = timed_run(QStringLiteral("ssh"), arguments);
        if (ms < 0) {
            state.SkipWithError("ssh box true failed");
            return;
        }
        state.SetIterationTime(ms / 1000);
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
}
BENCHMARK(BM_bare_ssh_true)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_bare_unison(benchmark::State &state)
{
    g_app->timing.share_connection = false;
    const std::unique_ptr<QRLBox> box = g_box->make_box();
    // A task of the box's own, never monitoring: only its command line is run here.
    QRLFileSyncTask own_task(file_sync_of(box.get()), g_app->timing);
    QRLFileSyncTask *task = &own_task;
    g_app->timing.share_connection = true;
    QDir().mkpath(task->local_path());
    const QStringList arguments = task->unison_arguments(false);
    timed_run(QRLBoxSSH::executable(QRLFileSyncTask::EXECUTABLE_NAME), arguments); // archives
    std::vector<double> times;
    int round = 0;
    for (auto _ : state) {
        const QByteArray content =
            "bare " + QByteArray::number(++round) + "\n" + QByteArray(1024 - 16, 'x');
        write_file(task->local_path() + "/bare.txt", content);
        const double ms =
            timed_run(QRLBoxSSH::executable(QRLFileSyncTask::EXECUTABLE_NAME), arguments);
        if (ms < 0 || read_file(g_box->workspace() + "/bare.txt") != content) {
            state.SkipWithError("the unison run failed");
            return;
        }
        state.SetIterationTime(ms / 1000);
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
}
BENCHMARK(BM_bare_unison)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The ssh command line rsync (and lsyncd's rsync) logs into the box with: the app's key.
QString rsh_of(const QRLBox &box)
{
    return (QStringList{QStringLiteral("ssh"), QStringLiteral("-p"), box.port().toString(),
                        QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
                        QStringLiteral("-o"), QStringLiteral("BatchMode=yes")}
            << QRLBoxSSH::identity_options())
        .join(QLatin1Char(' '));
}

// Waits until the task is settled and has started no run for a little longer than the
// watchers' latency: the echo of a run's own writes has come and gone.
bool quiet(QRLFileSyncTask *task)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!settled(task))
            return false;
        QElapsedTimer timer;
        timer.start();
        bool ran = false;
        while (timer.elapsed() < 1500 && !ran) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(500);
            ran = task->child_process() != nullptr;
        }
        if (!ran)
            return true;
    }
    return false;
}

// Which way a timed change goes: written here until it is in the box, or the other way.
enum class Way { ToBox, FromBox };

// Times 1 KB changes one way into a task that has settled, each after the task is quiet again
// (the runs of the one before have ended); then switches the sync off. The counters: median_ms,
// max_ms and runs_per_save.
void time_one_way(benchmark::State &state, QRLBox *box, Way way, const QString &name)
{
    QRLFileSyncTask *task = file_sync_of(box)->file_sync_task();
    const QString from = way == Way::ToBox ? task->local_path() : g_box->workspace();
    const QString to = way == Way::ToBox ? g_box->workspace() : task->local_path();
    const RunCounter runs(task);
    std::vector<double> times;
    int round = 0;
    for (auto _ : state) {
        if (!quiet(task)) {
            state.SkipWithError("the task did not settle");
            return;
        }
        const QByteArray content =
            name.toUtf8() + ' ' + QByteArray::number(++round) + '\n' + QByteArray(1024 - 16, 'x');
        QElapsedTimer timer;
        timer.start();
        if (way == Way::ToBox)
            write_file(from + '/' + name, content);
        else
            g_box->write(name, content);
        if (!wait_for([&] { return read_file(to + '/' + name) == content; })) {
            state.SkipWithError("the change did not arrive");
            return;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
    state.counters["runs_per_save"] = double(runs.count) / double(times.size());
    file_sync_of(box)->set_enabled(false);
    wait_for([task] { return !task->child_process(); });
}

// A change made in the box until it is here, carried by the box's watcher and one run.
void BM_box_change_arrives(benchmark::State &state)
{
    const std::unique_ptr<QRLBox> box = g_box->make_box();
    file_sync_of(box.get())->set_enabled(true);
    QRLFileSyncTask *task = file_sync_of(box.get())->file_sync_task();
    if (!settled(task) || !wait_for([task] { return task->box_watched(); })) {
        state.SkipWithError("the box's watcher did not start");
        return;
    }
    time_one_way(state, box.get(), Way::FromBox, QStringLiteral("from-box.txt"));
}
BENCHMARK(BM_box_change_arrives)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// lsyncd pushing a local folder to the box's workspace: rsync over ssh with the app's key, 1 s
// of event coalescing (delay=1), as a developer would set it up.
void BM_lsyncd_save(benchmark::State &state)
{
    const QString lsyncd = QStandardPaths::findExecutable(QStringLiteral("lsyncd"));
    if (lsyncd.isEmpty()) {
        state.SkipWithError("no lsyncd (scripts/install-deps installs it)");
        return;
    }
    const std::unique_ptr<QRLBox> box = g_box->make_box();
    QTemporaryDir work;
    const QString source = work.path() + QStringLiteral("/source");
    QDir().mkpath(source);
    const QString target_dir = g_box->workspace() + QStringLiteral("/lsyncd");
    const QString rsh = rsh_of(*box);
    const QString config =
        QStringLiteral(
            "settings { nodaemon = true, logfile = \"%1/log\", statusFile = \"%1/status\" }\n"
            "sync { default.rsync, source = \"%2\", target = \"%3:workspace/lsyncd/\",\n"
            "  delay = 1, rsync = { archive = true, rsh = \"%4\" } }\n")
            .arg(work.path(), source, QRLBoxSSH::login(box->host()), rsh);
    write_file(work.path() + QStringLiteral("/lsyncd.conf"), config.toUtf8());
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.start(lsyncd, {work.path() + QStringLiteral("/lsyncd.conf")});
    const QByteArray first = "first\n";
    write_file(source + QStringLiteral("/first.txt"), first);
    if (!daemon.waitForStarted() ||
        !wait_for([&] { return read_file(target_dir + QStringLiteral("/first.txt")) == first; })) {
        state.SkipWithError("lsyncd did not start syncing");
        return;
    }
    std::vector<double> times;
    int round = 0;
    for (auto _ : state) {
        QThread::msleep(1500); // lsyncd is idle again
        const QByteArray content =
            "lsyncd " + QByteArray::number(++round) + "\n" + QByteArray(1024 - 16, 'x');
        QElapsedTimer timer;
        timer.start();
        write_file(source + QStringLiteral("/saved.txt"), content);
        if (!wait_for(
                [&] { return read_file(target_dir + QStringLiteral("/saved.txt")) == content; })) {
            state.SkipWithError("the save did not reach the box");
            break;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
    }
    daemon.terminate();
    daemon.waitForFinished(10000);
    QDir(target_dir).removeRecursively();
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
}
BENCHMARK(BM_lsyncd_save)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Writes count files below folder (in the box's local tree), as a checkout or an install would.
void write_tree(const QString &folder, int count, const QByteArray &tag)
{
    for (int file = 0; file < count; ++file)
        write_file(QStringLiteral("%1/d%2/f%3.txt").arg(folder).arg(file / 100).arg(file),
                   tag + QByteArray::number(file));
}

// Times single saves of one file into a task that is settled; before_each runs ahead of every
// save, untimed (and may leave a run going: the save waits behind it like a user's would).
void time_saves(benchmark::State &state, QRLFileSyncTask *task,
                const std::function<bool(int)> &before_each)
{
    std::vector<double> times;
    int round = 0;
    g_longest_turn_ns = 0;
    for (auto _ : state) {
        ++round;
        if (!before_each(round)) {
            state.SkipWithError("the files before the save did not reach the box");
            return;
        }
        const QByteArray content = "save " + QByteArray::number(round) + "\n";
        QElapsedTimer timer;
        timer.start();
        write_file(task->local_path() + "/saved.txt", content);
        if (!wait_for([&] { return read_file(g_box->workspace() + "/saved.txt") == content; },
                      300000)) {
            state.SkipWithError("the save did not reach the box");
            return;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
        settled(task);
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
    state.counters["main_thread_max_ms"] = double(g_longest_turn_ns) / 1e6;
}

void BM_save_after_burst(benchmark::State &state)
{
    const std::unique_ptr<QRLBox> box = g_box->make_box();
    file_sync_of(box.get())->set_enabled(true);
    QRLFileSyncTask *task = file_sync_of(box.get())->file_sync_task();
    if (const std::string failure = first_run_failure(task); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    int rounds = 0;
    time_saves(state, task, [task, &rounds](int round) {
        rounds = round;
        write_tree(QStringLiteral("%1/burst%2").arg(task->local_path()).arg(round), 1000, "burst ");
        const QString last =
            QStringLiteral("%1/burst%2/d9/f999.txt").arg(g_box->workspace()).arg(round);
        return wait_for([&] { return QFileInfo::exists(last); }, 300000) && settled(task);
    });
    file_sync_of(box.get())->set_enabled(false);
    wait_for([task] { return !task->child_process(); });
    // The later cases start from the tree they expect.
    for (int round = 1; round <= rounds; ++round) {
        const QString folder = QStringLiteral("/burst%1").arg(round);
        QDir(task->local_path() + folder).removeRecursively();
        QDir(g_box->workspace() + folder).removeRecursively();
    }
}
BENCHMARK(BM_save_after_burst)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// A tree as projects have them: about 20 files a folder, folders of up to 10 subfolders.
void write_deep_tree(const QString &root, int count)
{
    for (int file = 0; file < count; ++file) {
        const int folder = file / 20;
        QString path = root;
        for (int n = folder; n > 0; n /= 10)
            path += QStringLiteral("/d%1").arg(n % 10);
        write_file(QStringLiteral("%1/f%2/file%3.txt").arg(path).arg(folder).arg(file % 20),
                   "tree " + QByteArray::number(file));
    }
}

// Arg: the files in the tree. Besides the save's time, the longest stretch the main thread was
// busy ("main_thread_max_ms").
void BM_save_in_large_tree(benchmark::State &state)
{
    const std::unique_ptr<QRLBox> box = g_box->make_box();
    const QString tree = QStringLiteral("/tree%1").arg(state.range(0));
    write_deep_tree(file_sync_of(box.get())->local_path() + tree, int(state.range(0)));
    file_sync_of(box.get())->set_enabled(true);
    QRLFileSyncTask *task = file_sync_of(box.get())->file_sync_task();
    if (const std::string failure = first_run_failure(task); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    time_saves(state, task, [](int) { return true; });
    file_sync_of(box.get())->set_enabled(false);
    wait_for([task] { return !task->child_process(); });
    // The later cases start from the tree they expect.
    QDir(task->local_path() + tree).removeRecursively();
    QDir(g_box->workspace() + tree).removeRecursively();
}
BENCHMARK(BM_save_in_large_tree)
    ->ArgName("files")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A file of the first-sync trees: about 20 a folder, folders of up to 10 subfolders.
QString first_sync_file(const QString &root, int file)
{
    const int folder = file / 20;
    QString dir = root;
    for (int n = folder; n > 0; n /= 10)
        dir += QStringLiteral("/d%1").arg(n % 10);
    return QStringLiteral("%1/f%2/file%3.bin").arg(dir).arg(folder).arg(file % 20);
}

// A tree of `files` files of 10 KB (20,000: 200 MB); made once, copied into the side that holds
// it before each round.
QString first_sync_tree(int files)
{
    static QMap<int, QString> made;
    if (!made.contains(files)) {
        const QString root = QDir::homePath() + QStringLiteral("/first-sync-tree-%1").arg(files);
        QByteArray content(10 * 1024, 'x');
        for (int file = 0; file < files; ++file) {
            const QByteArray tag = QByteArray::number(file) + ' ';
            content.replace(0, tag.size(), tag); // no two files alike
            write_file(first_sync_file(root, file), content);
        }
        made.insert(files, root);
    }
    return made.value(files);
}

// Copies a tree into a folder here or into the box's workspace (then the box's user's, as the
// box would have it).
bool copy_tree(const QString &from, const QString &into, bool in_box)
{
    QDir().mkpath(into);
    if (QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), from + QStringLiteral("/."), into}) != 0)
        return false;
    return !in_box || ::getuid() != 0 ||
           QProcess::execute(QStringLiteral("chown"),
                             {QStringLiteral("-hR"), QStringLiteral("quarlo:quarlo"), into}) == 0;
}

// Both sides empty and nothing synced before: no folder here, an empty workspace, no records
// of unison on either side.
void forget_first_sync(const QString &local_path = QString())
{
    if (!local_path.isEmpty()) // QDir("") is the working folder
        QDir(local_path).removeRecursively();
    const QFileInfoList entries =
        QDir(g_box->workspace())
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
    QDir(QDir::homePath() + QStringLiteral("/.unison")).removeRecursively();
    QDir(g_box->workspace() + QStringLiteral("/../.unison")).removeRecursively();
}

// Rounds of a first sync of a tree of `files` files into an empty side, for boxes that
// `make_box` makes: the time from switching the sync on until its first sync has ended (the
// state settled: the tree on the other side and recorded by unison), median of the rounds;
// "tree_there_ms", until the tree's last file is there.
void time_first_sync(benchmark::State &state, bool to_box, bool bulk, int files,
                     const std::function<std::unique_ptr<QRLBox>()> &make_box)
{
    const QString tree = first_sync_tree(files);
    std::vector<double> times;
    std::vector<double> arrivals;
    for (auto _ : state) {
        g_app->timing.bulk_first_copy = bulk;
        const std::unique_ptr<QRLBox> box = make_box();
        g_app->timing.bulk_first_copy = true;
        QRLFileSyncTask *task = file_sync_of(box.get())->file_sync_task();
        forget_first_sync(task->local_path());
        if (!copy_tree(tree, to_box ? task->local_path() : g_box->workspace(), !to_box)) {
            state.SkipWithError("the tree was not copied");
            return;
        }
        // The last file a copy makes (unison's order is near enough: the last of its files).
        const QString target = to_box ? g_box->workspace() : task->local_path();
        const QString last = first_sync_file(target, files - 11);
        QElapsedTimer timer;
        timer.start();
        file_sync_of(box.get())->set_enabled(true);
        double arrived_ms = -1;
        if (!wait_for(
                [&] {
                    if (arrived_ms < 0 && QFileInfo::exists(last))
                        arrived_ms = double(timer.nsecsElapsed()) / 1e6;
                    return task->last_synced_at().isValid();
                },
                300000) ||
            !settled(task, 300000)) {
            state.SkipWithError(first_run_failure(task).c_str());
            return;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
        arrivals.push_back(arrived_ms < 0 ? seconds * 1000 : arrived_ms);
        file_sync_of(box.get())->set_enabled(false);
        wait_for([task] { return !task->child_process(); });
        if (!QFileInfo::exists(first_sync_file(target, files - 1)))
            state.SkipWithError("the tree is not on the other side");
        forget_first_sync(task->local_path());
    }
    std::sort(times.begin(), times.end());
    std::sort(arrivals.begin(), arrivals.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["tree_there_ms"] = arrivals[arrivals.size() / 2];
}

// The same tree into an empty box by `rsync -a` over ssh (its own handshake, the app's key).
void time_rsync(benchmark::State &state, int files, const QRLBox &box)
{
    const QString tree = first_sync_tree(files);
    const QString rsh = rsh_of(box);
    std::vector<double> times;
    for (auto _ : state) {
        forget_first_sync();
        const double ms =
            timed_run(QStringLiteral("rsync"),
                      {QStringLiteral("-a"), QStringLiteral("-e"), rsh, tree + QStringLiteral("/"),
                       QRLBoxSSH::login(box.host()) + QStringLiteral(":workspace/")});
        if (ms < 0) {
            state.SkipWithError("rsync failed");
            return;
        }
        state.SetIterationTime(ms / 1000);
        times.push_back(ms);
    }
    forget_first_sync();
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
}

// Args: the way (0: into an empty box, 1: into an empty folder here) and whether the first
// sync copies in bulk (0: unison file by file, as before); 20,000 files / 200 MB.
void BM_first_sync(benchmark::State &state)
{
    time_first_sync(state, state.range(0) == 0, state.range(1) != 0, 20000,
                    [] { return g_box->make_box(); });
}
BENCHMARK(BM_first_sync)
    ->ArgNames({"to_local", "bulk"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_first_sync_rsync(benchmark::State &state)
{
    time_rsync(state, 20000, *g_box->make_box());
}
BENCHMARK(BM_first_sync_rsync)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The box behind a relay that delays each direction by 25 ms.
constexpr std::chrono::milliseconds ONE_WAY{25};

std::unique_ptr<QRLBox> far_box(const QRLLatencyRelay &relay)
{
    QJsonObject json = g_box->json;
    json.insert(QStringLiteral("port"), int(relay.port()));
    return std::make_unique<QRLBox>(json);
}

bool far_task_ready(QRLFileSyncTask *task)
{
    return settled(task, 300000) &&
           wait_for([task] { return task->connection()->is_open() && task->box_watched(); });
}

// The first sync of 2,000 files / 20 MB into an empty box 25 ms away each way. Arg: bulk.
void BM_first_sync_over_latency(benchmark::State &state)
{
    const QRLLatencyRelay relay(quint16(g_box->json.value("port").toInt()), ONE_WAY);
    time_first_sync(state, true, state.range(0) != 0, 2000, [&relay] { return far_box(relay); });
}
BENCHMARK(BM_first_sync_over_latency)
    ->ArgName("bulk")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_first_sync_rsync_over_latency(benchmark::State &state)
{
    const QRLLatencyRelay relay(quint16(g_box->json.value("port").toInt()), ONE_WAY);
    time_rsync(state, 2000, *far_box(relay));
}
BENCHMARK(BM_first_sync_rsync_over_latency)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void time_over_latency(benchmark::State &state, Way way, const QString &name)
{
    const QRLLatencyRelay relay(quint16(g_box->json.value("port").toInt()), ONE_WAY);
    const std::unique_ptr<QRLBox> box = far_box(relay);
    file_sync_of(box.get())->set_enabled(true);
    if (!far_task_ready(file_sync_of(box.get())->file_sync_task())) {
        state.SkipWithError("first run did not end");
        return;
    }
    time_one_way(state, box.get(), way, name);
}

void BM_save_over_latency(benchmark::State &state)
{
    time_over_latency(state, Way::ToBox, QStringLiteral("far.txt"));
}
BENCHMARK(BM_save_over_latency)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_box_change_over_latency(benchmark::State &state)
{
    time_over_latency(state, Way::FromBox, QStringLiteral("far-box.txt"));
}
BENCHMARK(BM_box_change_over_latency)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor: a 1 KB file written in the box by `cat` over the shared connection of the far box.
void BM_cat_over_latency(benchmark::State &state)
{
    const QRLLatencyRelay relay(quint16(g_box->json.value("port").toInt()), ONE_WAY);
    const std::unique_ptr<QRLBox> box = far_box(relay);
    file_sync_of(box.get())->set_enabled(true);
    QRLFileSyncTask *task = file_sync_of(box.get())->file_sync_task();
    if (!far_task_ready(task)) {
        state.SkipWithError("first run did not end");
        return;
    }
    const QStringList arguments =
        QStringList{"-T", "-o", "StrictHostKeyChecking=accept-new"}
        << QRLBoxSSH::identity_options() << task->connection()->client_options() << "-p"
        << QString::number(relay.port()) << QRLBoxSSH::login(box->host()) << "--"
        << "cat > workspace/cat.txt";
    std::vector<double> times;
    for (auto _ : state) {
        QProcess cat;
        QElapsedTimer timer;
        timer.start();
        cat.start(QRLBoxSSH::executable(QStringLiteral("quarlo-ssh")), arguments);
        cat.write(QByteArray(1024, 'c'));
        cat.closeWriteChannel();
        if (!cat.waitForFinished(60000) || cat.exitCode() != 0) {
            state.SkipWithError("cat over ssh failed");
            return;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    file_sync_of(box.get())->set_enabled(false);
    wait_for([task] { return !task->child_process(); });
}
BENCHMARK(BM_cat_over_latency)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_idle_cpu(benchmark::State &state)
{
    const std::unique_ptr<QRLBox> box = g_box->make_box();
    write_tree(file_sync_of(box.get())->local_path() + QStringLiteral("/tree"), 10000, "tree ");
    file_sync_of(box.get())->set_enabled(true);
    QRLFileSyncTask *task = file_sync_of(box.get())->file_sync_task();
    if (const std::string failure = first_run_failure(task); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const int seconds = qEnvironmentVariableIntValue("QUARLO_IDLE_SECONDS") > 0
                            ? qEnvironmentVariableIntValue("QUARLO_IDLE_SECONDS")
                            : 60;
    for (auto _ : state) {
        const double cpu_before = cpu_seconds();
        QElapsedTimer timer;
        timer.start();
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const double wall = double(timer.nsecsElapsed()) / 1e9;
        state.counters["cpu_percent"] = 100.0 * (cpu_seconds() - cpu_before) / wall;
        state.counters["runs_while_idle"] = task->child_process() ? 1 : 0;
    }
    file_sync_of(box.get())->set_enabled(false);
    wait_for([task] { return !task->child_process(); });
}
BENCHMARK(BM_idle_cpu)->Iterations(1)->Unit(benchmark::kSecond);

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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    test_app.manager.kill_all();
    qrl_install_app(nullptr);
    return 0;
}
