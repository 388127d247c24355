// The file watcher: changes anywhere in the tree are reported, reads are not, and a change is
// never held back behind a backlog (unison reads every file of the tree on every run).
#include "QRLFileSyncWatcher.h"
#include "QRLSyncPaths.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace {

constexpr std::chrono::milliseconds LATENCY{200};
constexpr std::chrono::milliseconds SETTLE{50};

bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// What a watcher reported: how often, and the paths of all its reports together.
struct Reports
{
    std::atomic<int> count = 0;
    std::mutex mutex;
    QRLSyncScope scope;

    void add(const QRLSyncScope &reported)
    {
        std::lock_guard<std::mutex> lock(mutex);
        scope.add(reported);
        ++count;
    }
    // The paths a run would be given ("*": everything).
    QStringList paths()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return scope.whole() ? QStringList{"*"}
                             : QRLSyncPaths::merge(scope.paths()).value_or(QStringList{"*"});
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        scope = QRLSyncScope();
        count = 0;
    }
};

// A watcher on a fresh tree, counting its reports.
struct Watched
{
    QTemporaryDir dir;
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::unique_ptr<QRLFileSyncWatcher> watcher;

    QString path(const QString &relative) const { return dir.filePath(relative); }

    // Starts watching, and returns once a change is seen (the watches are in place), with the
    // count back at zero and the quiet period over.
    bool start()
    {
        watcher = std::make_unique<QRLFileSyncWatcher>(
            dir.path(), LATENCY, SETTLE,
            [reports = reports](const QRLSyncScope &scope) { reports->add(scope); }, [] {});
        watcher->start();
        const bool seen = QTest::qWaitFor(
            [this] {
                write_file(path(QStringLiteral("warm-up")), "x");
                return reports->count.load() > 0;
            },
            10000);
        QTest::qWait(int((LATENCY * 3).count()));
        reports->reset();
        return seen;
    }
};

} // namespace

class TestFileSyncWatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void changes_are_reported_and_reads_are_not_data()
    {
        QTest::addColumn<std::function<void(Watched &)>>("action");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<QStringList>("paths"); // what a run is given for it
        using Action = std::function<void(Watched &)>;
        QTest::addRow("write") << Action([](Watched &w) {
            write_file(w.path("a/b/file.txt"), "changed");
        }) << true << QStringList{"a/b/file.txt"};
        QTest::addRow("create") << Action([](Watched &w) {
            write_file(w.path("a/new.txt"), "new");
        }) << true << QStringList{"a/new.txt"};
        QTest::addRow("delete") << Action([](Watched &w) { QFile::remove(w.path("a/b/file.txt")); })
                                << true << QStringList{"a/b/file.txt"};
        QTest::addRow("rename") << Action([](Watched &w) {
            QFile::rename(w.path("a/b/file.txt"), w.path("a/renamed.txt"));
        }) << true << QStringList{"a/b/file.txt", "a/renamed.txt"};
        QTest::addRow("folder moved")
            << Action([](Watched &w) { QDir().rename(w.path("a/b"), w.path("c")); }) << true
            << QStringList{"a/b", "c"};
        QTest::addRow("folder made with files") << Action([](Watched &w) {
            write_file(w.path("a/new/deep/file.txt"), "new");
            write_file(w.path("a/new/other.txt"), "new");
        }) << true << QStringList{"a/new"};
        QTest::addRow("permissions") << Action([](Watched &w) {
            QFile::setPermissions(w.path("a/b/file.txt"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }) << true << QStringList{"a/b/file.txt"};
        QTest::addRow("folder removed")
            << Action([](Watched &w) { QDir(w.path("a/b")).removeRecursively(); }) << true
            << QStringList{"a/b"};
        QTest::addRow("reads only") << Action([](Watched &w) {
            for (int i = 0; i < 100; ++i) {
                QFile file(w.path("a/b/file.txt"));
                file.open(QIODevice::ReadOnly);
                file.readAll();
                QDir(w.path("a")).entryList();
            }
        }) << false << QStringList{};
    }
    void changes_are_reported_and_reads_are_not()
    {
        QFETCH(std::function<void(Watched &)>, action);
        QFETCH(bool, reported);
        QFETCH(QStringList, paths);
        Watched watched;
        QVERIFY(write_file(watched.path("a/b/file.txt"), "content"));
        QVERIFY(watched.start());

        action(watched);
        if (reported)
            QTRY_VERIFY_WITH_TIMEOUT(watched.reports->count.load() > 0, 10000);
        QTest::qWait(int((LATENCY * 3).count())); // the batch is complete
        QCOMPARE(watched.reports->count.load() > 0, reported);
        QCOMPARE(watched.reports->paths(), paths);
    }

    // Folders made while watching are watched too, however deep, also when made with their
    // content before the watcher could look.
    void new_folders_are_watched()
    {
        Watched watched;
        QVERIFY(watched.start());
        QVERIFY(QDir().mkpath(watched.path("made/later/deep")));
        QVERIFY(write_file(watched.path("made/later/deep/early.txt"), "early"));
        QTRY_VERIFY_WITH_TIMEOUT(watched.reports->count.load() > 0, 10000);
        QTest::qWait(int((LATENCY * 3).count()));
        watched.reports->reset();

        QVERIFY(write_file(watched.path("made/later/deep/early.txt"), "edited"));
        QTRY_VERIFY_WITH_TIMEOUT(watched.reports->count.load() > 0, 10000);
    }

    // A tree read over and over (unison scanning it) leaves nothing queued that a save would
    // have to wait behind.
    void a_save_after_many_reads_is_reported()
    {
        Watched watched;
        for (int i = 0; i < 2000; ++i)
            QVERIFY(write_file(watched.path(QStringLiteral("tree/d%1/f%2").arg(i / 100).arg(i)),
                               QByteArray::number(i)));
        QVERIFY(watched.start());
        for (int round = 0; round < 5; ++round) {
            for (int i = 0; i < 2000; ++i) {
                QFile file(watched.path(QStringLiteral("tree/d%1/f%2").arg(i / 100).arg(i)));
                QVERIFY(file.open(QIODevice::ReadOnly));
                file.readAll();
            }
        }
        QCOMPARE(watched.reports->count.load(), 0);
        QVERIFY(write_file(watched.path("saved.txt"), "saved"));
        QTRY_VERIFY_WITH_TIMEOUT(watched.reports->count.load() > 0, 10000);
    }

    // The watched folder itself goes away and a folder is made at its path again (the sync
    // does that): changes in the new folder are reported, those in the old one's new place or
    // in a link's target are not.
    void a_folder_made_again_is_watched_data()
    {
        QTest::addColumn<std::function<void(const QString &, const QString &)>>("take_away");
        QTest::addColumn<bool>("linked"); // a link stands at the path before the folder
        using Action = std::function<void(const QString &, const QString &)>;
        QTest::addRow("deleted") << Action([](const QString &root, const QString &) {
            QVERIFY(QDir(root).removeRecursively());
        }) << false;
        QTest::addRow("moved away") << Action([](const QString &root, const QString &aside) {
            QVERIFY(QDir().rename(root, aside));
        }) << false;
        QTest::addRow("replaced by a link")
            << Action([](const QString &root, const QString &aside) {
                   QVERIFY(QDir().rename(root, aside));
               })
            << true;
    }
    void a_folder_made_again_is_watched()
    {
        QFETCH(std::function<void(const QString &, const QString &)>, take_away);
        QFETCH(bool, linked);
        Watched watched;
        const QString root = watched.path("root");
        const QString aside = watched.path("aside");
        QVERIFY(write_file(root + "/sub/file.txt", "content"));
        std::atomic<int> reports = 0;
        std::atomic<bool> whole = false; // a report was of everything
        QRLFileSyncWatcher watcher(
            root, LATENCY, SETTLE,
            [&](const QRLSyncScope &scope) {
                if (scope.whole())
                    whole = true;
                ++reports;
            },
            [] {});
        watcher.start();
        QVERIFY(QTest::qWaitFor(
            [&] {
                write_file(root + "/warm-up", "x");
                return reports.load() > 0;
            },
            10000));

        QTest::qWait(int((LATENCY * 3).count()));
        whole = false;
        take_away(root, aside);
        QTRY_VERIFY_WITH_TIMEOUT(whole.load(), 10000); // the folder went: a whole run
        if (linked) {
            QVERIFY(QFile::link(aside, root));
            QTest::qWait(int((LATENCY * 3).count()));
            reports = 0;
            QVERIFY(write_file(aside + "/through-the-link.txt", "x"));
            QTest::qWait(int((LATENCY * 5).count()));
            QCOMPARE(reports.load(), 0); // a link is not followed
            QVERIFY(QFile::remove(root));
        }
        whole = false;
        QVERIFY(QDir().mkpath(root));
        QTRY_VERIFY_WITH_TIMEOUT(whole.load(), 10000); // watched again: a whole run
        QTest::qWait(int((LATENCY * 3).count()));
        reports = 0;
        if (QFileInfo::exists(aside)) {
            QVERIFY(write_file(aside + "/sub/old-place.txt", "x"));
            QTest::qWait(int((LATENCY * 5).count()));
            QCOMPARE(reports.load(), 0);
        }
        QVERIFY(write_file(root + "/new.txt", "new"));
        QTRY_VERIFY_WITH_TIMEOUT(reports.load() > 0, 10000);
        QTest::qWait(int((LATENCY * 3).count()));
        reports = 0;
        QVERIFY(write_file(root + "/later/deep.txt", "new"));
        QTRY_VERIFY_WITH_TIMEOUT(reports.load() > 0, 10000);
    }

    // A burst of changes is reported in few batches, not once per file.
    void a_burst_is_reported_in_batches()
    {
        Watched watched;
        QVERIFY(watched.start());
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 3000; ++i)
            QVERIFY(write_file(watched.path(QStringLiteral("burst/d%1/f%2").arg(i / 100).arg(i)),
                               QByteArray::number(i)));
        const double seconds = double(timer.elapsed()) / 1000;
        QTRY_VERIFY_WITH_TIMEOUT(watched.reports->count.load() > 0, 10000);
        QTest::qWait(int((LATENCY * 3).count()));
        // One report at the start, then at most one per latency.
        QVERIFY2(watched.reports->count.load() <=
                     2 + int(seconds * 1000 / double(LATENCY.count())) + 1,
                 qPrintable(QStringLiteral("%1 reports in %2 s")
                                .arg(watched.reports->count.load())
                                .arg(seconds)));
    }
};

QRL_TEST_MAIN(TestFileSyncWatcher)
#include "tst_QRLFileSyncWatcher.moc"
