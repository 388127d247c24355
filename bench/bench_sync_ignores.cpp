// The ignore rules of a box's folder, computed before each run, and the count of ignored entries
// made after it: their cost on trees of 1,000, 10,000 and 100,000 files (about 20 a folder, in
// folders of up to 10 subfolders, a .gitignore in every tenth folder), with the default list.
//
//   cmake --build build --target bench_sync_ignores && build/bin/bench_sync_ignores

#include "QRLSyncIgnores.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// A tree of `files` files below root; returns false when it could not be written.
bool write_tree(const QString &root, int files)
{
    int written = 0;
    int folder = 0;
    while (written < files) {
        QString path = root;
        for (int n = folder; n > 0; n /= 10)
            path += QStringLiteral("/d%1").arg(n % 10);
        path += QStringLiteral("/f%1").arg(folder);
        if (!QDir().mkpath(path))
            return false;
        if (folder % 10 == 0) {
            QFile ignore(path + QStringLiteral("/.gitignore"));
            if (!ignore.open(QIODevice::WriteOnly))
                return false;
            ignore.write("*.log\nbuild/\n/dist\n");
        }
        for (int i = 0; i < 20 && written < files; ++i, ++written) {
            QFile file(path + QStringLiteral("/file%1.txt").arg(i));
            if (!file.open(QIODevice::WriteOnly))
                return false;
        }
        ++folder;
    }
    return true;
}

void BM_rules_for_folder(benchmark::State &state)
{
    QTemporaryDir dir;
    if (!write_tree(dir.path(), int(state.range(0)))) {
        state.SkipWithError("could not write the tree");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(
            QRLSyncIgnores::for_folder(dir.path(), QRLSyncIgnores::defaults()));
}
BENCHMARK(BM_rules_for_folder)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_count_ignored(benchmark::State &state)
{
    QTemporaryDir dir;
    if (!write_tree(dir.path(), int(state.range(0)))) {
        state.SkipWithError("could not write the tree");
        return;
    }
    const QStringList rules =
        QRLSyncIgnores::for_folder(dir.path(), QRLSyncIgnores::defaults()).rules;
    for (auto _ : state)
        benchmark::DoNotOptimize(QRLSyncIgnores::count_ignored(dir.path(), rules));
}
BENCHMARK(BM_count_ignored)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
