/*
 * Tests the quick copy, which carries a few changed files straight to the other side of a synced
 * folder so that the unison run after it finds nothing left to move. The first test feeds
 * snapshots to the decision alone; the others use a box service that is started once and shared.
 * Those let a first sync finish, change files on either side, and compare the two trees, the
 * conflict copies and the kept versions. Cases wait for the sync to settle before they count
 * signals or compare files, because watchers, copies and runs work asynchronously. After each test
 * the processes are killed first, and then the folders and unison's records are removed.
 */
#include "FileSyncFixture.h"
#include "QRLBoxConnection.h"
#include "QRLConflictCopies.h"
#include "QRLFileSyncBackups.h"
#include "QRLPreferences.h"
#include "QRLQuickCopy.h"
#include "QRLQuickCopyLedger.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace FileSyncFixture;

namespace {

using Side = QRLQuickCopyLedger::Side;
using Direction = QRLQuickCopy::Direction;

// Used as the watchers' latency and as the unit for the tests' waits: three times this, 900 ms,
// lets a last change be reported before a test checks that things have settled.
constexpr std::chrono::milliseconds WATCH_LATENCY{300};

// Empties a folder but keeps the folder itself, so the box's workspace stays in place for the
// service that outlives each test. Hidden entries go too.
void clear_dir(const QString &path)
{
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // QFileInfo::isDir() follows links, so a link to a folder needs the second check: the link
        // alone is removed, and what it points to is left as it is.
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}

// Files below root that sync (conflict copies stay here): relative path -> content and mode.
QMap<QString, QByteArray> synced_tree(const QString &root)
{
    // Keyed by relative path, so the trees of two different roots can be compared directly with
    // ==.
    QMap<QString, QByteArray> files;
    // QDir::System makes the iterator list broken links and special files too, so one that exists
    // on a single side shows up as a difference.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // original_of() gives an empty string for an ordinary file. A conflict copy exists only on
        // this computer, so counting it would make two correctly synced sides look different.
        if (!QRLConflictCopies::original_of(path).isEmpty())
            continue;
        // lstat() reads the mode of the entry itself, so for a link it is the link's own mode and
        // not that of its target.
        struct stat info
        {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        // The mode is part of the value, so equal bytes with different permissions still compare
        // as different. A file holding "a" with mode 0644 becomes "a mode 644".
        files.insert(QDir(root).relativeFilePath(path),
                     read_file(path) + " mode " + QByteArray::number(info.st_mode & 0777, 8));
    }
    return files;
}

// Every content below root, conflict copies included.
QList<QByteArray> contents_below(const QString &root)
{
    // A plain list without paths: a version counts as kept wherever it ended up, under its own
    // name or under that of a conflict copy.
    QList<QByteArray> contents;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        contents << read_file(it.next());
    return contents;
}

bool chmod_file(const QString &path, uint mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

// Holds one app and one box service for the whole run. Each test that syncs makes its own QRLBox
// on top of them, and cleanup() resets the folders, preferences and unison records in between.
class TestQuickCopy : public QObject
{
    Q_OBJECT

    App m_app;
    // Stays null until a test first asks for it through need_service(), so the decision test runs
    // without a service. cleanup() checks for null for the same reason.
    std::unique_ptr<Box> m_box;

    // Starts the service on the first call and reuses it afterwards. It must succeed before
    // sync_box() or kept_in_box(), which use m_box without a check.
    bool need_service()
    {
        if (m_box)
            return true;
        m_box = std::make_unique<Box>();
        const QString error = m_box->start(m_app);
        if (!error.isEmpty()) {
            // A service that failed to start is dropped, so the next test tries again instead of
            // taking the pointer as proof that one is running.
            m_box.reset();
            qWarning().noquote() << error;
            return false;
        }
        return true;
    }
    // Makes a box with file sync already switched on, so a first run can begin without further
    // calls. The caller owns the box and must keep it alive as long as it uses the task from
    // task_of().
    std::unique_ptr<QRLBox> sync_box()
    {
        std::unique_ptr<QRLBox> box = m_box->make_box();
        file_sync_of(box.get())->set_enabled(true);
        return box;
    }
    // The versions of a file a side keeps, in its backup folders.
    static QList<QByteArray> kept_in(const QString &backups, const QString &path)
    {
        // Each backup folder can hold one version of the path, so a file replaced twice can give
        // two entries. Folders without the file are skipped, and an empty list means nothing was
        // kept.
        QList<QByteArray> kept;
        const QDir dir(backups);
        for (const QString &folder : dir.entryList({"quarlo-backup-*"}, QDir::Dirs))
            if (QFileInfo::exists(dir.filePath(folder + "/" + path)))
                kept << read_file(dir.filePath(folder + "/" + path));
        return kept;
    }
    QList<QByteArray> kept_in_box(const QString &path) const
    {
        // The box keeps its backups beside the workspace, not inside it, so they do not appear in
        // synced_tree() of the workspace.
        return kept_in(m_box->workspace() + "/../.unison", path);
    }
    static QRLFileSyncTask *task_of(QRLBox *box) { return file_sync_of(box)->file_sync_task(); }
    // True once neither unison nor the quick copy has a child process and no run is in progress.
    // This describes one moment only: a change still held back by a watcher can start a new run
    // afterwards, which is why callers wait before or between calls.
    static bool settled(QRLFileSyncTask *task)
    {
        return QTest::qWaitFor(
            [task] {
                return !task->child_process() && !task->quick_copy()->child_process() &&
                       task->state() != QRLFileSyncTask::State::Syncing;
            },
            WAIT_MS);
    }
    // A task that synced once, watches both sides and shares its connection, the first run's
    // own echoes gone.
    bool ready(QRLFileSyncTask *task)
    {
        // The steps build on each other: a first sync, quiet, a watched box, an open connection.
        // The comma expression then waits 1500 ms, five watch latencies, so late reports of the
        // first run's writes have their run before the last check. Without it a test could count
        // that run as its own.
        return QTest::qWaitFor([task] { return task->last_synced_at().isValid(); }, WAIT_MS) &&
               settled(task) && QTest::qWaitFor([task] { return task->box_watched(); }, WAIT_MS) &&
               QTest::qWaitFor([task] { return task->connection()->is_open(); }, WAIT_MS) &&
               (QTest::qWait(1500), settled(task));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_app.timing.retry_delay = std::chrono::milliseconds(200);
        // An hour between periodic runs keeps them out of the tests, so a run seen there comes
        // from a reported change or an explicit request.
        m_app.timing.sync_interval = std::chrono::hours(1);
        m_app.timing.watch_latency = WATCH_LATENCY;
        qrl_install_app(&m_app);
        install_settings_and_store();
        // Both types travel as signal arguments. QSignalSpy stores them as QVariant and the tests
        // read them back with value<>(), which needs the types to be registered.
        qRegisterMetaType<QRLQuickCopy::Result>();
        qRegisterMetaType<QRLFileSyncRunResult>();
    }
    void cleanupTestCase()
    {
        // The service was started with m_app, so it is taken down while that app is still
        // installed.
        m_box.reset();
        qrl_install_app(nullptr);
    }
    void cleanup()
    {
        // Processes are killed before the folders go, so that no sync under way writes into them
        // again or takes the removal for deletions to pass on.
        m_app.manager.kill_all();
        QDir(QRLTest::home() + QStringLiteral("/Quarlo")).removeRecursively();
        QRLPreferences::set_value(QRLPreferences::FileSyncFolders, QVariant());
        // Unison remembers here what both sides looked like after the last run. If these records
        // outlived the emptied folders, the next test's first run could read the missing files as
        // deletions.
        QDir(QRLTest::home() + QStringLiteral("/.unison")).removeRecursively();
        QDir(QRLFileSyncBackups::local_root("web")).removeRecursively();
        if (m_box) {
            clear_dir(m_box->workspace());
            // The box side has its own records and backups, which have to go together with those
            // here. Leftover backups would also break the checks that expect exactly one kept
            // version.
            QDir(m_box->workspace() + "/../.unison").removeRecursively();
        }
    }

    // What goes by the quick copy: one side's few plain files, after a clean run; anything
    // else is left to unison.
    void decide_data()
    {
        QTest::addColumn<bool>("clean");
        QTest::addColumn<QStringList>("here");
        QTest::addColumn<QStringList>("box");
        QTest::addColumn<QString>("expected"); // "box", "here" or the reason's start

        const QStringList save{"src/main.c"};
        QTest::addRow("a lone save") << true << save << QStringList() << "box";
        // The swap file is never created on disk, yet it stays in the expected paths. A missing
        // file does not stop the plan as long as another path can be copied; compare the row with
        // only a deletion.
        QTest::addRow("an editor's temporary file gone again")
            << true << QStringList{"src/.main.c.swp", "src/main.c"} << QStringList() << "box";
        QTest::addRow("spaces and quotes")
            << true << QStringList{"src/it's \"q\" b.txt"} << QStringList() << "box";
        QTest::addRow("a box edit") << true << QStringList() << QStringList{"src/main.c"} << "here";
        QTest::addRow("a new file in the box")
            << true << QStringList() << QStringList{"src/new.c"} << "here";
        // Three kinds of path drop out: one matched by the ignore rule given to decide(), a
        // conflict copy, and one inside .git. The last is the box's sole change, so leaving it out
        // also keeps this row from being refused as changed on both sides.
        QTest::addRow("ignored paths are left out")
            << true
            << QStringList{"node_modules/x.js", "src/main.c", "a.conflict-20270101-120000-local.c"}
            << QStringList{".git/index"} << "box";
        QTest::addRow("not clean") << false << save << QStringList() << "not clean";
        QTest::addRow("both sides") << true << save << QStringList{"src/other.c"} << "both";
        QTest::addRow("nothing") << true << QStringList() << QStringList() << "nothing";
        QTest::addRow("only a deletion")
            << true << QStringList{"src/gone.c"} << QStringList() << "only";
        // link.c points to main.c, a plain file that would qualify by itself. The refusal
        // therefore depends on looking at the link and not at what it leads to.
        QTest::addRow("a link") << true << QStringList{"src/link.c"} << QStringList() << "not a";
        QTest::addRow("a folder") << true << QStringList{"src"} << QStringList() << "not a";
        QTest::addRow("an empty file")
            << true << QStringList{"src/empty.c"} << QStringList() << "size";
        // The file is MAX_BYTES + 1 bytes long, one byte over the limit, so this row checks the
        // boundary itself.
        QTest::addRow("a large file")
            << true << QStringList{"src/large.bin"} << QStringList() << "size";
        QTest::addRow("a newline in the name")
            << true << QStringList{"src/two\nlines.c"} << QStringList() << "name";
        QTest::addRow("a .gitignore")
            << true << QStringList{"src/.gitignore"} << QStringList() << "name";
        QTest::addRow("many files")
            << true << QStringList{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}
            << QStringList() << "9 files";
        // The box reports late.c, but the file here was written after the snapshot's time. Copying
        // it here would overwrite a change that no run has seen, so the plan is refused although
        // the list of changes here is empty.
        QTest::addRow("the file here changed too")
            << true << QStringList() << QStringList{"late.c"} << "changed here";
    }
    void decide()
    {
        QFETCH(bool, clean);
        QFETCH(QStringList, here);
        QFETCH(QStringList, box);
        QFETCH(QString, expected);
        QTemporaryDir root;
        const QString r = root.path();
        QDir().mkpath(r + "/src");
        for (const char *name :
             {"src/main.c", "src/it's \"q\" b.txt", "src/two\nlines.c", "src/.gitignore", "late.c",
              "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"})
            QVERIFY(write_file(r + "/" + name, "int x;\n"));
        QVERIFY(write_file(r + "/src/empty.c", ""));
        QVERIFY(write_file(r + "/src/large.bin", QByteArray(QRLQuickCopy::MAX_BYTES + 1, 'x')));
        QVERIFY(QFile::link("main.c", r + "/src/link.c"));
        // The two pauses place the snapshot's clock reading clearly between the writes: the files
        // above are older than it, and the rewrite of late.c is newer. Without them, file times
        // could fall too close to the reading to tell before from after.
        QTest::qWait(20);
        QRLQuickCopyLedger::Snapshot seen{here, box, clean, QRLQuickCopyLedger::file_clock_ns()};
        QTest::qWait(20);
        QVERIFY(write_file(r + "/late.c", "changed after the run\n"));

        QString why;
        const auto plan = QRLQuickCopy::decide({seen, r, {"Name node_modules"}}, &why);
        if (expected == "box" || expected == "here") {
            QVERIFY2(plan, qPrintable(why));
            QCOMPARE(plan->direction, expected == "box" ? Direction::ToBox : Direction::ToHere);
            // Only the paths of the copying side are expected, in their original order, minus the
            // ignored ones. For the row with ignored paths that leaves just src/main.c.
            QStringList paths = expected == "box" ? here : box;
            paths.removeIf([](const QString &p) {
                return p.startsWith("node_modules") || p.contains("conflict");
            });
            QCOMPARE(plan->paths, paths);
        } else {
            QVERIFY(!plan);
            // Only the start of the reason is compared, so the rest of the wording, such as file
            // names or sizes, can change freely.
            QVERIFY2(why.startsWith(expected), qPrintable(why));
        }
    }

    // A lone save (here or in the box) lands by the quick copy, and the run after it changes
    // nothing: one run in all.
    void a_lone_change_goes_by_the_quick_copy_data()
    {
        QTest::addColumn<bool>("in_box");
        QTest::addRow("saved here") << false;
        QTest::addRow("written in the box") << true;
    }
    void a_lone_change_goes_by_the_quick_copy()
    {
        QFETCH(bool, in_box);
        QVERIFY(need_service());
        // Written before sync starts, so the first run brings the file here and both later saves
        // replace an existing file.
        QVERIFY(m_box->write("src/note.txt", "synced\n"));
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(ready(task));
        const QString here = task->local_path() + "/src/note.txt";
        const QString there = m_box->workspace() + "/src/note.txt";
        QCOMPARE(read_file(here), QByteArray("synced\n"));

        // The spies are created after ready(), so the signals of the first run are not counted.
        QSignalSpy copies(task->quick_copy(), &QRLQuickCopy::finished);
        QSignalSpy runs(task, &QRLFileSyncTask::run_finished);
        // Two rounds show that the copy works again after its own follow-up run: "first" replaces
        // "synced", then "second, longer" replaces "first". That is why "first" must be among the
        // versions kept in the box at the end.
        for (const QByteArray content : {"first\n", "second, longer\n"}) {
            copies.clear();
            runs.clear();
            QVERIFY(in_box ? m_box->write("src/note.txt", content) : write_file(here, content));
            QTRY_COMPARE_WITH_TIMEOUT(read_file(in_box ? here : there), content, WAIT_MS);
            QVERIFY(settled(task));
            QTest::qWait(1500); // any echo of the copy would start a run by now
            QVERIFY(settled(task));
            // Exactly one copy and one run per save. A second of either would mean that the copy's
            // own write was taken for a new change.
            QCOMPARE(copies.size(), 1);
            const auto result = copies.at(0).at(0).value<QRLQuickCopy::Result>();
            QVERIFY2(result.complete, qPrintable(result.note));
            QCOMPARE(result.copied, QStringList{"src/note.txt"});
            QCOMPARE(runs.size(), 1);
            const auto run = runs.at(0).at(0).value<QRLFileSyncRunResult>();
            QVERIFY(run.outcome.synced);
            QCOMPARE(run.items_transferred, 0); // unison itself moved nothing
            QVERIFY(run.conflicts.isEmpty());
        }
        QVERIFY(task->conflict_copies().isEmpty());
        // The run itself reports 0 items, but the task reports 1: the file that the quick copy
        // brought over counts for the user.
        QCOMPARE(task->last_items_transferred(), 1);
        if (!in_box) // the box's version before the copy stays in the box
            QVERIFY(kept_in_box("src/note.txt").contains("first\n"));
        // Sync is switched off and waited for, so no child process is still at work when the box
        // is destroyed at the end of the test.
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // Saves one right after the other: each lands, none makes a conflict (the run after a
    // quick copy may find the next save already there beside the copy's own write).
    void saves_in_a_row_make_no_conflict_data()
    {
        QTest::addColumn<bool>("in_box");
        QTest::addRow("saved here") << false;
        QTest::addRow("written in the box") << true;
    }
    void saves_in_a_row_make_no_conflict()
    {
        QFETCH(bool, in_box);
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(ready(task));
        const QString here = task->local_path() + "/main.c";
        const QString there = m_box->workspace() + "/main.c";
        // The next save follows as soon as the previous text has arrived, without waiting for the
        // run after the copy. Saves can therefore fall into a run under way, which is the case
        // under test.
        for (int save = 1; save <= 12; ++save) {
            const QByteArray text = "save " + QByteArray::number(save) + "\n";
            QVERIFY(in_box ? m_box->write("main.c", text) : write_file(here, text));
            QTRY_COMPARE_WITH_TIMEOUT(read_file(in_box ? here : there), text, WAIT_MS);
        }
        QTest::qWait(3 * WATCH_LATENCY.count());
        QVERIFY(settled(task));
        QCOMPARE(task->conflict_copies(), QStringList());
        QCOMPARE(read_file(here), QByteArray("save 12\n"));
        QCOMPARE(read_file(there), QByteArray("save 12\n"));
        QCOMPARE(synced_tree(task->local_path()), synced_tree(m_box->workspace()));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // A copy whose other side changed since the last run replaces nothing; the run after it
    // keeps both versions (the box's in place, this computer's as a conflict copy).
    void a_changed_target_is_left_alone_data()
    {
        QTest::addColumn<Direction>("direction");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("meanwhile"); // on the copy's target side
        QTest::addColumn<bool>("copied");

        QTest::addRow("to the box") << Direction::ToBox << "src/a.txt"
                                    << "" << true;
        QTest::addRow("to the box, a new file") << Direction::ToBox << "src/new.txt"
                                                << "" << true;
        QTest::addRow("to the box, odd name") << Direction::ToBox << "src/it's \"a\" file $(x).txt"
                                              << "" << true;
        QTest::addRow("box edited") << Direction::ToBox << "src/a.txt"
                                    << "edit" << false;
        QTest::addRow("box deleted") << Direction::ToBox << "src/a.txt"
                                     << "delete" << false;
        QTest::addRow("box mode changed") << Direction::ToBox << "src/a.txt"
                                          << "chmod" << false;
        QTest::addRow("box made it a link") << Direction::ToBox << "src/a.txt"
                                            << "link" << false;
        QTest::addRow("here") << Direction::ToHere << "src/a.txt"
                              << "" << true;
        QTest::addRow("here, odd name") << Direction::ToHere << "src/it's \"a\" file $(x).txt"
                                        << "" << true;
        QTest::addRow("edited here") << Direction::ToHere << "src/a.txt"
                                     << "edit" << false;
        QTest::addRow("deleted here") << Direction::ToHere << "src/a.txt"
                                      << "delete" << false;
        QTest::addRow("mode changed here") << Direction::ToHere << "src/a.txt"
                                           << "chmod" << false;
    }
    void a_changed_target_is_left_alone()
    {
        QFETCH(Direction, direction);
        QFETCH(QString, path);
        QFETCH(QString, meanwhile);
        QFETCH(bool, copied);
        QVERIFY(need_service());
        const bool to_box = direction == Direction::ToBox;
        // The row with new.txt starts with the file on neither side, so the copy has to create it
        // and there is no older version to keep.
        const bool existing = !path.endsWith("new.txt");
        if (existing)
            QVERIFY(m_box->write(path, "synced\n"));
        // Gives the first run something to sync even in the new-file rows, and is the target of
        // the link in the row where the box turned the file into one.
        QVERIFY(m_box->write("src/keep.txt", "keep\n"));
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), WAIT_MS);
        QVERIFY(settled(task));
        // With sync off, the task neither copies nor runs by itself, so the outcome below comes
        // from the copy that the test starts.
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
        const QString here = task->local_path() + "/" + path;
        const QString there = m_box->workspace() + "/" + path;
        // A ledger of the test's own plays the part of a clean run that ended just now. Both sides
        // are equal at this point, so that claim is true. The 30 ms pause makes the changes below
        // clearly later than the recorded time.
        const auto ledger = std::make_shared<QRLQuickCopyLedger>();
        ledger->begin_run();
        ledger->end_run(true, QRLQuickCopyLedger::file_clock_ns());
        QTest::qWait(30);

        // The change to copy, then what happened on the target side meanwhile.
        QVERIFY(to_box ? write_file(here, "from here\n") : m_box->write(path, "from the box\n"));
        // 0755 gives the source a mode of its own, so the permission check after the copy shows
        // that the mode was carried over along with the content.
        if (to_box)
            QVERIFY(chmod_file(here, 0755));
        const QString target = to_box ? there : here;
        if (meanwhile == "edit")
            QVERIFY(to_box ? m_box->write(path, "box meanwhile\n")
                           : write_file(here, "here meanwhile\n"));
        else if (meanwhile == "delete")
            QVERIFY(QFile::remove(target));
        else if (meanwhile == "chmod")
            QVERIFY(chmod_file(target, 0600));
        else if (meanwhile == "link")
            QVERIFY(QFile::remove(target) && QFile::link("keep.txt", target));
        // Read after the meanwhile step, because a refused copy must leave what that step made and
        // not the version of the first sync.
        const QByteArray target_before = read_file(target);

        // Uses the test's ledger and no task, so decide() is bypassed: the plan is handed in
        // directly and the copy itself has to notice that the target changed.
        QRLQuickCopy copy({}, ledger);
        QSignalSpy finished(&copy, &QRLQuickCopy::finished);
        copy.copy({direction, {path}}, task->local_path(), box->host(), box->port(), {});
        QVERIFY(finished.wait(WAIT_MS));
        const auto result = finished.at(0).at(0).value<QRLQuickCopy::Result>();
        // A refused copy still emits finished, with complete false and an empty copied list, so a
        // caller can rely on the signal in both cases.
        QVERIFY2(result.complete == copied, qPrintable(result.note));
        QCOMPARE(result.copied, copied ? QStringList{path} : QStringList());
        const QByteArray content = to_box ? "from here\n" : "from the box\n";
        if (copied) {
            QCOMPARE(read_file(target), content);
            QCOMPARE(QFileInfo(target).permissions(),
                     QFileInfo(to_box ? here : there).permissions());
            if (existing) // the replaced version is kept on its side
                QCOMPARE(to_box ? kept_in_box(path)
                                : kept_in(QRLFileSyncBackups::local_root("web"), path),
                         QList<QByteArray>{"synced\n"});
        } else {
            QCOMPARE(read_file(target), target_before);
            // Confirms that the refused target really differs from the source in some way:
            // missing, a link, another mode or another content. Otherwise the unchanged target
            // would prove nothing.
            QVERIFY(!QFileInfo(target).isFile() || QFileInfo(target).isSymLink() ||
                    QFileInfo(target).permissions() !=
                        QFileInfo(to_box ? here : there).permissions() ||
                    read_file(target) != content);
        }
        // No temporary file is left on either side.
        for (const QString &root : {task->local_path(), m_box->workspace()}) {
            QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                QVERIFY2(!it.next().endsWith(".unison.tmp"), qPrintable(it.filePath()));
        }

        // The run after it: nothing lost, both sides equal.
        file_sync_of(box.get())->set_enabled(true);
        // settled() may already hold before the new run has begun, so the trees are then compared
        // with retries.
        QVERIFY(settled(task));
        QTRY_COMPARE_WITH_TIMEOUT(synced_tree(task->local_path()), synced_tree(m_box->workspace()),
                                  WAIT_MS);
        // Both sides are searched, since a version that lost its place survives as a conflict copy
        // on this computer only.
        QList<QByteArray> kept = contents_below(task->local_path());
        kept << contents_below(m_box->workspace());
        QVERIFY(kept.contains(content));
        if (meanwhile == "edit")
            QVERIFY(kept.contains(to_box ? "box meanwhile\n" : "here meanwhile\n"));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // A few hundred random edits on both sides, some quick, some in each other's way: once all
    // has synced both sides are equal, and the last version of each file is there (in place or
    // as a conflict copy).
    void random_edits_on_both_sides()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(ready(task));
        QSignalSpy copies(task->quick_copy(), &QRLQuickCopy::finished);
        const QStringList names{"a.txt", "src/b.txt", "src/c d.txt", "src/deep/e.txt", "it's.txt"};
        QRandomGenerator random(QRandomGenerator::global()->generate());
        // The seed is drawn and logged before use, so a failing sequence of names, sides, sizes
        // and pauses can be repeated by seeding with the printed number. The timing of the
        // processes still varies.
        const quint32 seed = random.generate();
        random.seed(seed);
        qInfo() << "seed" << seed;
        QMap<QString, QByteArray> last; // by path: the last content written on either side
        for (int op = 0; op < 300; ++op) {
            const QString name = names.at(random.bounded(int(names.size())));
            const bool in_box = random.bounded(2) == 1;
            // The running number makes each content unique, so the final check cannot be met by an
            // older version. Up to 1999 bytes of padding vary the file size.
            const QByteArray content = QByteArray("op %1 on %2\n")
                                           .replace("%1", QByteArray::number(op))
                                           .replace("%2", in_box ? "box" : "here") +
                                       QByteArray(int(random.bounded(2000)), 'x');
            QVERIFY(in_box ? m_box->write(name, content)
                           : write_file(task->local_path() + "/" + name, content));
            last.insert(name, content);
            // Mostly a pause the watchers see as separate changes, sometimes none.
            const int pause = int(random.bounded(5));
            if (pause > 0)
                QTest::qWait(pause * 150);
        }
        QTest::qWait(3 * WATCH_LATENCY.count());
        QVERIFY(settled(task));
        task->sync_now(); // what a watcher folded into a run under way is certainly looked at
        // Leaves time for the requested run to begin, so the settled check that follows covers it.
        QTest::qWait(500);
        QVERIFY(settled(task));
        QCOMPARE(synced_tree(task->local_path()), synced_tree(m_box->workspace()));
        // Looking here is enough: the trees were just found equal, and conflict copies stay on
        // this side.
        const QList<QByteArray> kept = contents_below(task->local_path());
        for (auto it = last.cbegin(); it != last.cend(); ++it)
            QVERIFY2(kept.contains(it.value()), qPrintable(it.key()));
        // Unison alone could pass the checks above, so at least one quick copy must have finished
        // for the test to mean anything.
        QVERIFY2(copies.size() > 0, "no change went by the quick copy");
        qInfo() << copies.size() << "quick copies";
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }
};

// The .moc include that follows is needed because the class with Q_OBJECT is defined in this
// source file and not in a header.
QRL_TEST_MAIN(TestQuickCopy)
#include "tst_QRLQuickCopy.moc"
