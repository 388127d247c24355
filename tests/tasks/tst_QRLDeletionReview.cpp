/*
 * Checks when the deletions found by a sync go ahead, when they wait for the user, and what the
 * user's answer then becomes. Deleted paths turn into items with a side and a file count; decide
 * weighs these against its limits and gives either a delete run or held paths with a reason; held
 * paths become a delete run or restore runs. The tests cover these steps one by one with literal
 * values instead of chaining them. An item's flag is true when the path was deleted on the box and
 * is still here, which sets the side the reason names and the order of the paths.
 */
#include "QRLDeletionReview.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Review = QRLDeletionReview;
using Item = QRLDeletionReview::Item;
using Action = QRLDeletionReview::Action;
Q_DECLARE_METATYPE(QList<QRLDeletionReview::Item>)
Q_DECLARE_METATYPE(QRLDeletionReview::Action)

namespace {

// QVERIFY returns only from the function it stands in, so a failure here is recorded but the
// calling test carries on with whatever files were made.
void make_files(const QString &root, const QStringList &paths)
{
    for (const QString &path : paths) {
        // Opening a file for writing does not create its folders, so the parent is made first.
        QDir().mkpath(QFileInfo(root + QLatin1Char('/') + path).path());
        QFile file(root + QLatin1Char('/') + path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
}

} // namespace

class TestDeletionReview : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The threshold is 3 files here.
    void decide_data()
    {
        QTest::addColumn<QList<Item>>("items");
        QTest::addColumn<bool>("emptied");
        QTest::addColumn<bool>("local_empty");
        QTest::addColumn<Action>("action");
        QTest::addColumn<QStringList>("paths"); // of the delete run, or of what waits
        QTest::addColumn<QString>("reason");
        QTest::addRow("nothing") << QList<Item>{} << false << false << Action::Nothing
                                 << QStringList{} << QString();
        // Three files just meet the limit and still go. The paths come out grouped, those to
        // delete on the box (a.txt, c.txt) before the one to delete here (b.txt), not in the order
        // of the items.
        QTest::addRow("a few files, both sides")
            << QList<Item>{{"a.txt", false, 1}, {"b.txt", true, 1}, {"c.txt", false, 1}} << false
            << false << Action::Delete << QStringList{"a.txt", "c.txt", "b.txt"} << QString();
        // The folder weighs 2 and the file 1, which makes 3 and passes; counting paths would have
        // given 2.
        QTest::addRow("up to the threshold, a folder counting its files")
            << QList<Item>{{"dist", true, 2}, {"a.txt", false, 1}} << false << false
            << Action::Delete << QStringList{"a.txt", "dist"} << QString();
        // A folder counts as what it holds, on whichever side still has it.
        QTest::addRow("a folder deleted here, its files on the box")
            << QList<Item>{{"big200", false, 200}, {"a.txt", false, 1}} << false << false
            << Action::Wait << QStringList{"big200", "a.txt"}
            << "The sync would delete 201 files on the box; nothing was deleted yet.";
        QTest::addRow("a folder deleted on the box, its files here")
            << QList<Item>{{"big200", true, 200}} << false << false << Action::Wait
            << QStringList{"big200"}
            << "The sync would delete 200 files on this computer; nothing was deleted yet.";
        // A count of 0 means the number of files is not known. It must not pass as nothing to
        // delete, so one such folder is enough to wait, and the reason speaks of a folder instead
        // of files.
        QTest::addRow("a folder whose files are not known")
            << QList<Item>{{"big", false, 0}} << false << false << Action::Wait
            << QStringList{"big"}
            << "The sync would delete 1 folder on the box; nothing was deleted yet.";
        // The reason adds up each side by itself: a is 1 file and b 1 folder on the box, c and d
        // are 1 + 2 = 3 files here.
        QTest::addRow("both sides, over the threshold")
            << QList<Item>{{"a", false, 1}, {"b", false, 0}, {"c", true, 1}, {"d", true, 2}}
            << false << false << Action::Wait << QStringList{"a", "b", "c", "d"}
            << "The sync would delete 1 file and 1 folder on the box and 3 files on this "
               "computer; nothing was deleted yet.";
        // An emptied side comes without items, so waiting has to follow from the flag alone and
        // there are no paths to hold.
        QTest::addRow("the box emptied")
            << QList<Item>{} << true << false << Action::Wait << QStringList{}
            << "The box's folder is empty but this computer's is not; nothing was deleted "
               "here.";
        // The second flag says which side is the empty one, and with it which side the reason
        // calls untouched.
        QTest::addRow("this computer's side emptied")
            << QList<Item>{} << true << true << Action::Wait << QStringList{}
            << "This computer's folder is empty but the box's is not; nothing was deleted on "
               "the box.";
    }
    void decide()
    {
        QFETCH(QList<Item>, items);
        QFETCH(bool, emptied);
        QFETCH(bool, local_empty);
        QFETCH(Action, action);
        QFETCH(QStringList, paths);
        QFETCH(QString, reason);
        // The 3 is the file limit of this table. Tree size and recent deletions are not passed, so
        // no row here depends on them.
        const Review::Decision decision = Review::decide({items, emptied, local_empty, 3});
        QCOMPARE(decision.action, action);
        QCOMPARE(decision.reason, reason);
        if (action == Action::Delete) {
            QCOMPARE(decision.run.kind, QRLFileSyncRun::Delete);
            QCOMPARE(decision.run.paths, paths);
        }
        if (action == Action::Wait) {
            // Held paths are kept apart by side; joined with the box's first, they have the same
            // order as the paths of a delete run.
            QCOMPARE(decision.held.to_box + decision.held.to_local, paths);
            QCOMPARE(decision.held.emptied, emptied);
            QCOMPARE(decision.held.local_empty, local_empty);
        }
    }

    // The guard as the app runs it (1,000 files, half of the tree from 10 files on, the last
    // hour's deletions counted in): what catches accidents and lets work through.
    void guard_rule_data()
    {
        QTest::addColumn<QList<Item>>("items");
        QTest::addColumn<bool>("emptied");
        QTest::addColumn<qint64>("local_files"); // here now
        QTest::addColumn<qint64>("recent");      // deleted by themselves in the last hour
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("reason");
        const QList<Item> checkout{{"src", false, 72}}; // a git checkout, deleted here
        // 72 files gone here and 1200 left make a tree of 1272, so this is far from half and far
        // from 1,000.
        QTest::addRow("a checkout of another tag")
            << checkout << false << qint64(1200) << qint64(0) << Action::Delete << QString();
        // These files were deleted on the box and are still here, so the 6000 already include the
        // 5000.
        QTest::addRow("rm -rf dist in the box, 5,000 files of 6,000")
            << QList<Item>{{"dist", true, 5000}} << false << qint64(6000) << qint64(0)
            << Action::Wait
            << "The sync would delete 5000 files on this computer; nothing was deleted yet.";
        // The limit itself still passes; the next row, one file more, is the first to wait.
        QTest::addRow("1,000 files of a large tree")
            << QList<Item>{{"gen", true, 1000}} << false << qint64(100000) << qint64(0)
            << Action::Delete << QString();
        QTest::addRow("1,001 files of a large tree")
            << QList<Item>{{"gen", true, 1001}} << false << qint64(100000) << qint64(0)
            << Action::Wait
            << "The sync would delete 1001 files on this computer; nothing was deleted yet.";
        // 60 deleted here, 40 left here: the box held 100.
        QTest::addRow("more than half of the tree")
            << QList<Item>{{"lib", false, 60}} << false << qint64(40) << qint64(0) << Action::Wait
            << "The sync would delete 60 files on the box; nothing was deleted yet.";
        // 50 deleted and 50 left make a tree of 100. Exactly half goes through, as only more than
        // half waits.
        QTest::addRow("half of the tree") << QList<Item>{{"lib", false, 50}} << false << qint64(50)
                                          << qint64(0) << Action::Delete << QString();
        // Two of three files is more than half, but the share does not count below 10 files.
        QTest::addRow("most of a small folder is work")
            << QList<Item>{{"a.txt", false, 1}, {"b.txt", false, 1}} << false << qint64(1)
            << qint64(0) << Action::Delete << QString();
        // With -1 for the size no share can be worked out, so the same 60 files that wait in a
        // tree of 100 pass here.
        QTest::addRow("a tree of unknown size: only the count")
            << QList<Item>{{"lib", false, 60}} << false << qint64(-1) << qint64(0) << Action::Delete
            << QString();
        // Several runs each under the limit add up.
        QTest::addRow("runs of the last hour add up to more than 1,000")
            << QList<Item>{{"part5", false, 200}} << false << qint64(90000) << qint64(900)
            << Action::Wait
            << "The sync would delete 200 files on the box, after 900 files deleted in the last "
               "hour; nothing was deleted yet.";
        // 20 of the 40 files here is exactly half and would pass alone. With the 30 before it
        // makes 50, more than half even of the 70 files there were before those went.
        QTest::addRow("runs of the last hour add up to more than half")
            << QList<Item>{{"part3", true, 20}} << false << qint64(40) << qint64(30) << Action::Wait
            << "The sync would delete 20 files on this computer, after 30 files deleted in the "
               "last hour; nothing was deleted yet.";
        QTest::addRow("the box emptied")
            << QList<Item>{} << true << qint64(-1) << qint64(0) << Action::Wait
            << "The box's folder is empty but this computer's is not; nothing was deleted here.";
    }
    void guard_rule()
    {
        QFETCH(QList<Item>, items);
        QFETCH(bool, emptied);
        QFETCH(qint64, local_files);
        QFETCH(qint64, recent);
        QFETCH(Action, action);
        QFETCH(QString, reason);
        // Only some fields are set: the limits stay at their defaults, so this table fails if a
        // default changes.
        Review::Inputs inputs;
        inputs.items = items;
        inputs.emptied = emptied;
        inputs.local_files = local_files;
        inputs.recent_files = recent;
        const Review::Decision decision = Review::decide(inputs);
        QCOMPARE(decision.action, action);
        QCOMPARE(decision.reason, reason);
        if (action == Action::Delete) {
            // The decision's count goes by files, not paths: "lib" alone gives 50.
            qint64 files = 0;
            for (const Item &item : items)
                files += item.files;
            QCOMPARE(decision.files, files);
        }
    }

    // The window keeps what was deleted in the last hour, counted as of a moment.
    void window_counts_the_last_hour_data()
    {
        QTest::addColumn<QList<int>>("minutes_ago"); // of each deletion of 100 files
        QTest::addColumn<qint64>("files");
        QTest::addRow("none") << QList<int>{} << qint64(0);
        QTest::addRow("all within the hour") << QList<int>{59, 30, 1} << qint64(300);
        QTest::addRow("one over the hour") << QList<int>{61, 30} << qint64(100);
        QTest::addRow("exactly an hour ago is out") << QList<int>{60} << qint64(0);
    }
    void window_counts_the_last_hour()
    {
        QFETCH(QList<int>, minutes_ago);
        QFETCH(qint64, files);
        const QDateTime now = QDateTime::fromString("2027-01-04T12:00:00Z", Qt::ISODate);
        Review::Window window;
        // Deletions are added oldest first, the order in which they would happen.
        for (int ago : minutes_ago)
            window.add(now.addSecs(-60 * ago), 100);
        // Despite the name, the argument is the end of the hour counted, not its start: with 61
        // and 30 minutes ago only the later 100 files are left.
        QCOMPARE(window.files_since(now), files);
        window.clear();
        QCOMPARE(window.files_since(now), 0);
    }

    // What the user's choice makes of what waits.
    void choices()
    {
        // The first list holds what was deleted here and would go on the box, the second what was
        // deleted on the box and would go here.
        const Review::Held held{{"gone-here.txt"}, {"gone-there"}, false, false};
        const QRLFileSyncRun deletion = held.delete_run();
        QCOMPARE(deletion.kind, QRLFileSyncRun::Delete);
        QCOMPARE(deletion.paths, (QStringList{"gone-here.txt", "gone-there"}));
        QVERIFY(!deletion.whole);
        // Each path is copied back from the side that still has it.
        const QList<QRLFileSyncRun> restores = held.restore_runs("/l", "ssh://box");
        QCOMPARE(restores.size(), 2);
        QCOMPARE(restores[0].force_root, "/l");
        QCOMPARE(restores[0].paths, QStringList{"gone-there"});
        QCOMPARE(restores[1].force_root, "ssh://box");
        QCOMPARE(restores[1].paths, QStringList{"gone-here.txt"});
        // An emptied side is filled again from the other one, as a whole.
        const Review::Held emptied{{}, {}, true, true};
        // For an emptied side the run covers the whole folder, so its list of paths is empty by
        // design and whole has to be checked to tell it from a run with nothing to do.
        QVERIFY(emptied.delete_run().whole);
        QVERIFY(emptied.delete_run().paths.isEmpty());
        QCOMPARE(emptied.restore_runs("/l", "ssh://box").size(), 1);
        // This computer's side is the empty one, so the box has to win; forcing the local root
        // would carry the emptiness over.
        QCOMPARE(emptied.restore_runs("/l", "ssh://box")[0].force_root, "ssh://box");
        QVERIFY(emptied.restore_runs("/l", "ssh://box")[0].whole);
    }

    // The items of a run's deletions, counted in a folder: what is still here by its files,
    // what is gone from here by the counts of the last run that synced.
    void items_are_counted_on_the_side_that_has_them()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        // 3 files in dist, 4 in big, one.txt, the hidden one and the link made below give the 10
        // expected for the root. Hidden files count too.
        make_files(root, {"dist/a.js", "dist/b.js", "dist/sub/c.js", "big/1", "big/2", "big/3",
                          "big/deep/4", "one.txt", ".hidden/x"});
        QDir().mkpath(root + "/empty");
        QVERIFY(QFile::link(root + "/big", root + "/link-to-big"));
        const Review::FolderCounts counts = Review::count_folders(root);
        QCOMPARE(counts.value(""), 10); // the whole folder, the link one of them
        // A folder's count takes in its subfolders: 3 files directly in big and 1 in big/deep.
        QCOMPARE(counts.value("big"), 4);
        QCOMPARE(counts.value("big/deep"), 1);
        QCOMPARE(counts.value("dist"), 3);
        // value() gives 0 for a missing key as well, so contains is needed to tell a folder known
        // to be empty from one never counted.
        QVERIFY(counts.contains("empty"));
        QCOMPARE(counts.value("empty"), 0);
        QVERIFY(!counts.contains("link-to-big")); // a link is one item, not its target's files
        QVERIFY(!counts.contains("one.txt"));

        // "big" and "empty" deleted here since; "dist" deleted on the box (still here).
        QVERIFY(QDir(root + "/big").removeRecursively());
        QVERIFY(QDir(root + "/empty").removeRecursively());
        QVERIFY(QFile::remove(root + "/link-to-big"));
        // The counts were taken before the removals and stand for the last run that synced. The
        // second list names the paths that are folders; a path outside it, such as gone.txt,
        // counts as one file.
        const QList<Item> items = Review::items_for(
            root, {"dist", "big", "empty", "link-to-big", "one.txt", "gone.txt", "never-counted"},
            {"dist", "big", "empty", "never-counted"}, counts);
        // The empty folder weighs 1 and not 0, because 0 is kept for a folder without a count,
        // like never-counted, and would make the deletion wait.
        const QList<Item> expected{{"dist", true, 3},          {"big", false, 4},
                                   {"empty", false, 1},        {"link-to-big", false, 1},
                                   {"one.txt", true, 1},       {"gone.txt", false, 1},
                                   {"never-counted", false, 0}};
        QCOMPARE(items, expected);
    }
};

QRL_TEST_MAIN(TestDeletionReview)
#include "tst_QRLDeletionReview.moc"
