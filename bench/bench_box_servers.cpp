// How long a box's SSH server takes to come up and to go away, and what a first login through
// it costs.
//
//   cmake --build build --target bench_box_servers && build/bin/bench_box_servers
//
// Needs /usr/sbin/sshd, ssh and ssh-keygen (scripts/install-deps). Everything lives in a
// temporary data dir.

#include "DevBoxServers.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// Times real sshd and ssh processes, driven through DevBoxServers, on box 1 in each case. main
// owns one temporary directory and points g_dir at it before the benchmarks run; the pointer is
// null until then, and each case works in a differently named folder below it. A start that
// returns 0 has failed and left its reason in error, which ends the case as skipped. Otherwise the
// result is the port, which the login case hands to ssh.
QTemporaryDir *g_dir = nullptr;

bool run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // False also when the program could not be started, in which case the kill does nothing. After
    // a timeout the second wait lets the killed child end before the QProcess is destroyed.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Start of a server whose host key exists, then its graceful stop.
void BM_start_then_stop(benchmark::State &state)
{
    DevBoxServers boxes(g_dir->filePath(QStringLiteral("start_stop")));
    QString error;
    // Asked for ahead of the loop, so that making the key is not part of the first iteration's
    // time.
    if (boxes.host_public_key(1, &error).isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    for (auto _ : state) {
        if (boxes.start(1, 0, &error) == 0) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        boxes.stop(1);
    }
}
BENCHMARK(BM_start_then_stop)->Unit(benchmark::kMillisecond);

// A first start: directories, host key generation and the server.
void BM_first_start(benchmark::State &state)
{
    int round = 0;
    for (auto _ : state) {
        DevBoxServers boxes(g_dir->filePath(QStringLiteral("first_%1").arg(++round)));
        QString error;
        if (boxes.start(1, 0, &error) == 0) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        // Only the start counts here; the shutdown happens while the clock is paused.
        state.PauseTiming();
        boxes.stop_all();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_first_start)->Unit(benchmark::kMillisecond);

// `ssh box true` with key login, against a running server.
void BM_ssh_login(benchmark::State &state)
{
    const QString key = g_dir->filePath(QStringLiteral("client_key"));
    // The library may call this function several times while it settles on an iteration count. A
    // key from an earlier call is reused, since ssh-keygen asks before it overwrites a file.
    if (!QFile::exists(key) &&
        !run(QStringLiteral("ssh-keygen"),
             {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
              QStringLiteral("-N"), QString(), QStringLiteral("-f"), key})) {
        state.SkipWithError("ssh-keygen failed");
        return;
    }
    QFile pub(key + QStringLiteral(".pub"));
    if (!pub.open(QIODevice::ReadOnly)) {
        state.SkipWithError("no public key");
        return;
    }
    DevBoxServers boxes(g_dir->filePath(QStringLiteral("login")));
    boxes.set_authorized_keys(1, {QString::fromUtf8(pub.readAll())});
    QString error;
    const quint16 port = boxes.start(1, 0, &error);
    if (port == 0) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    // The user's own ssh config and known hosts stay out of the measurement. BatchMode makes a
    // refused key fail at once, where a password prompt could hold run for its full 30 seconds.
    const QStringList args{QStringLiteral("-F"),
                           QStringLiteral("/dev/null"),
                           QStringLiteral("-p"),
                           QString::number(port),
                           QStringLiteral("-i"),
                           key,
                           QStringLiteral("-o"),
                           QStringLiteral("StrictHostKeyChecking=no"),
                           QStringLiteral("-o"),
                           QStringLiteral("UserKnownHostsFile=/dev/null"),
                           QStringLiteral("-o"),
                           QStringLiteral("BatchMode=yes"),
                           boxes.login_name() + QStringLiteral("@127.0.0.1"),
                           QStringLiteral("true")};
    for (auto _ : state) {
        if (!run(QStringLiteral("ssh"), args)) {
            state.SkipWithError("ssh login failed");
            return;
        }
    }
}
BENCHMARK(BM_ssh_login)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Keeps the servers' info messages out of the result table.
    QLoggingCategory::setFilterRules(QStringLiteral("quarlo.devservice.boxes.info=false"));
    QTemporaryDir dir;
    g_dir = &dir;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
