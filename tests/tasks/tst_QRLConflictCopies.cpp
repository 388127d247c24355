/*
 * Checks how conflict copies are named, gathered after a sync and settled by the user's choice.
 * The name tests go from a file to unison's pattern and to this computer's own copy name, then
 * back from both kinds of copy to the file. The gathering tests lay out real files, call collect
 * once and compare the returned list with what is left on disk, since the two have to agree. The
 * last tests apply one choice to one copy and look at both paths afterwards. Tests that touch the
 * disk make their own temporary folder and times are passed in, so the tests share no state and
 * need no order.
 */
#include "QRLConflictCopies.h"
#include "QRLTestMain.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// Test data columns are stored by metatype, so the enum is declared to Qt at global scope before
// addColumn and QFETCH use it.
Q_DECLARE_METATYPE(QRLConflictCopies::Choice)

class TestConflictCopies : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void names_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("copy");
        QTest::addColumn<QString>("ours"); // this computer's name for the copy
        QTest::addRow("with a suffix") << "notes.txt"
                                       << "notes (conflict*).txt"
                                       << "notes (conflict_on_2027-01-03).txt"
                                       << "notes.conflict-20270103-142501-local.txt";
        // The number comes after the word "conflict", so the star covers " #1_on_2027-01-03" and
        // one pattern finds numbered and plain copies alike.
        QTest::addRow("numbered") << "view.js"
                                  << "view (conflict*).js"
                                  << "view (conflict #1_on_2027-01-03).js"
                                  << "view.conflict-20270103-142501-local.js";
        QTest::addRow("two dots: the last suffix") << "a.tar.gz"
                                                   << "a.tar (conflict*).gz"
                                                   << "a.tar (conflict_on_2027-01-03).gz"
                                                   << "a.tar.conflict-20270103-142501-local.gz";
        // With no dot to split at, the mark goes at the very end and nothing follows the closing
        // parenthesis.
        QTest::addRow("no suffix") << "Makefile"
                                   << "Makefile (conflict*)"
                                   << "Makefile (conflict_on_2027-01-03)"
                                   << "Makefile.conflict-20270103-142501-local";
        // The leading dot starts the name, not a suffix: splitting there would give "
        // (conflict*).env", with nothing before the mark.
        QTest::addRow("a hidden file") << ".env"
                                       << ".env (conflict*)"
                                       << ".env (conflict_on_2027-01-03)"
                                       << ".env.conflict-20270103-142501-local";
        // The way back has to cut at the conflict's parenthesis, not at the first one, or "draft
        // (v2).md" would come out as "draft.md".
        QTest::addRow("parentheses of its own") << "draft (v2).md"
                                                << "draft (v2) (conflict*).md"
                                                << "draft (v2) (conflict_on_2027-01-03).md"
                                                << "draft (v2).conflict-20270103-142501-local.md";
    }
    void names()
    {
        QFETCH(QString, file);
        QFETCH(QString, pattern);
        QFETCH(QString, copy);
        QFETCH(QString, ours);
        QCOMPARE(QRLConflictCopies::pattern_for(file), pattern);
        // The way back works on whole paths: the folder must come out unchanged and only the last
        // part lose its mark.
        const QString dir = "/home/u/Quarlo/web/src/";
        QCOMPARE(QRLConflictCopies::original_of(dir + copy), dir + file);
        // A QDateTime made without a zone is local time, and 14:25:01 is expected as 142501, so
        // the stamp in the name is local time too.
        const QDateTime when(QDate(2027, 1, 3), QTime(14, 25, 1));
        QCOMPARE(QRLConflictCopies::copy_name(file, when), ours);
        QCOMPARE(QRLConflictCopies::original_of(dir + ours), dir + file);
        // The number tells apart copies of one file made within the same second; it has to be
        // taken off again on the way back, like the stamp.
        const QString second = QRLConflictCopies::copy_name(file, when, 2);
        QVERIFY2(second.contains("-local-2"), qPrintable(second));
        QCOMPARE(QRLConflictCopies::original_of(dir + second), dir + file);
    }

    void no_copies_data()
    {
        QTest::addColumn<QString>("name");
        // An empty result is how original_of says that a path is no conflict copy, so near misses
        // must give that and not a guessed path.
        QTest::addRow("a plain file") << "notes.txt";
        // Nothing stands before the mark here, so taking it out would leave ".txt", which names no
        // file the copy could belong to.
        QTest::addRow("the mark first") << " (conflict_on_x).txt";
        QTest::addRow("not closed") << "notes (conflict.txt";
    }
    void no_copies()
    {
        QFETCH(QString, name);
        QVERIFY(QRLConflictCopies::original_of("/d/" + name).isEmpty());
    }

    // Copies still there stay listed; unison's new ones next to the run's conflicts are
    // renamed, each once, two of the same second apart; the box's version of a file deleted
    // here goes back to its path.
    void collect()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        QDir().mkpath(root + "/src");
        // Each file holds its own starting name as its bytes, so after the renames the content
        // still tells which file ended up where.
        for (const char *name : {"src/view.js", "src/view (conflict_on_2027-01-03).js",
                                 "src/view (conflict #1_on_2027-01-03).js", "src/other.js",
                                 "src/other (conflict_on_2027-01-03).js", "old (conflict_on_x).md",
                                 "src/gone (conflict_on_2027-01-03_was_deleted).js"}) {
            QFile file(root + '/' + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name);
        }
        // Both paths are passed as already listed, but only the first is on disk; the second must
        // drop out of the result.
        const QString old = root + "/old (conflict_on_x).md";
        const QString gone = root + "/gone (conflict_on_x).md";
        const QDateTime when(QDate(2027, 1, 3), QTime(14, 25, 1));
        // view.js is named twice, which must not handle its copies twice, and gone.js has no file
        // on disk, only its "_was_deleted" copy.
        const QStringList copies = QRLConflictCopies::collect(
            root, {old, gone}, {"src/view.js", "src/view.js", "src/gone.js"}, when);
        const QString first = root + "/src/view.conflict-20270103-142501-local.js";
        const QString second = root + "/src/view.conflict-20270103-142501-local-2.js";
        QCOMPARE(copies, (QStringList{old, first, second}));
        // Which copy gets the plain name is left open, so the sizes are summed: 36 + 39 = 75
        // bytes. Had one overwritten the other, the sum would fall short.
        QCOMPARE(QFile(first).size() + QFile(second).size(),
                 qint64(qstrlen("src/view (conflict_on_2027-01-03).js") +
                        qstrlen("src/view (conflict #1_on_2027-01-03).js")));
        QCOMPARE(QDir(root + "/src").entryList({"view (conflict*"}), QStringList());
        // The run's conflicts only: the other file's copy is not looked at.
        QVERIFY(QFileInfo::exists(root + "/src/other (conflict_on_2027-01-03).js"));
        QFile back(root + "/src/gone.js");
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(back.readAll(), QByteArray("src/gone (conflict_on_2027-01-03_was_deleted).js"));
    }

    // unison's new copy of a conflict found again (a run that keeps failing): bytes already
    // kept, in the file or in one of its copies here, listed or not, are not kept twice; any
    // other version is.
    void a_version_is_kept_once_data()
    {
        QTest::addColumn<QByteArray>("new_copy");
        QTest::addColumn<bool>("earlier_listed");
        QTest::addColumn<int>("copies_after"); // of notes.txt, on disk
        QTest::addColumn<bool>("earlier_in_list");
        QTest::addRow("the bytes of a listed copy") << QByteArray("mine\n") << true << 1 << true;
        // The earlier copy is on disk but not passed in; it is still compared, and it joins the
        // returned list.
        QTest::addRow("the bytes of a copy from before")
            << QByteArray("mine\n") << false << 1 << true;
        QTest::addRow("the bytes of the file") << QByteArray("box\n") << true << 1 << true;
        // Both versions are 5 bytes long, so equal sizes alone must not count as equal content.
        QTest::addRow("other bytes of the same size") << QByteArray("MINE\n") << true << 2 << true;
        // This version begins with all the bytes of the kept one, so a comparison that stops at
        // the shorter end would wrongly drop it.
        QTest::addRow("a longer version") << QByteArray("mine\nmore\n") << true << 2 << true;
    }
    void a_version_is_kept_once()
    {
        QFETCH(QByteArray, new_copy);
        QFETCH(bool, earlier_listed);
        QFETCH(int, copies_after);
        QFETCH(bool, earlier_in_list);
        QTemporaryDir dir;
        const QString root = dir.path();
        const QString earlier = root + "/notes.conflict-20270103-142501-local.txt";
        const QString fresh = root + "/notes (conflict_on_2027-01-03).txt";
        // The last file is another file's copy with the same bytes as the new one. It must not
        // count as already keeping this version of notes.txt, or the rows expecting two copies
        // would end with one.
        for (const auto &[path, bytes] :
             {std::pair{root + "/notes.txt", QByteArray("box\n")},
              std::pair{earlier, QByteArray("mine\n")}, std::pair{fresh, new_copy},
              std::pair{root + "/other.conflict-20270103-142501-local.txt", new_copy}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        // The time is later than the stamp of the earlier copy, so a new name cannot clash with
        // it.
        const QStringList copies = QRLConflictCopies::collect(
            root, earlier_listed ? QStringList{earlier} : QStringList(), {"notes.txt"},
            QDateTime(QDate(2027, 1, 3), QTime(14, 30, 0)));
        QCOMPARE(QDir(root).entryList({"notes.conflict-*"}).size(), copies_after);
        // unison's own name is gone in every row, whether the copy was renamed or dropped as a
        // duplicate.
        QCOMPARE(QDir(root).entryList({"notes (conflict*"}), QStringList());
        QCOMPARE(copies.contains(earlier), earlier_in_list);
        QCOMPARE(copies.size(), copies_after);
        for (const QString &copy : copies)
            QVERIFY2(QFileInfo::exists(copy), qPrintable(copy));
        QFile file(root + "/notes.txt");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("box\n"));
    }

    // A copy of the box's version of a file deleted here never takes the place of a file
    // that is there again: it is then a copy like the others.
    void a_file_back_at_its_path_is_kept()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        for (const char *name : {"f.txt", "f (conflict_on_2027-01-03_was_deleted).txt"}) {
            QFile file(root + '/' + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name);
        }
        const QDateTime when(QDate(2027, 1, 3), QTime(14, 25, 1));
        // The "_was_deleted" ending does not carry over into the new name.
        QCOMPARE(QRLConflictCopies::collect(root, {}, {"f.txt"}, when),
                 QStringList{root + "/f.conflict-20270103-142501-local.txt"});
        QFile kept(root + "/f.txt");
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("f.txt"));
    }

    // The user's choice for one copy, next to its file.
    void choices_data()
    {
        QTest::addColumn<QRLConflictCopies::Choice>("choice");
        QTest::addColumn<bool>("folder_in_the_way"); // the box made a folder at the file's path
        QTest::addColumn<bool>("done");
        QTest::addColumn<QByteArray>("file"); // what is at the file's path after it
        QTest::addColumn<bool>("copy_left");
        using Choice = QRLConflictCopies::Choice;
        QTest::addRow("this computer's")
            << Choice::KeepLocal << false << true << QByteArray("local") << false;
        // A refused choice must lose nothing: apply returns false and the copy stays. The file
        // column is not read for this row.
        QTest::addRow("this computer's, a folder in the way")
            << Choice::KeepLocal << true << false << QByteArray() << true;
        QTest::addRow("the box's")
            << Choice::KeepBox << false << true << QByteArray("box") << false;
        QTest::addRow("both") << Choice::KeepBoth << false << true << QByteArray("box") << true;
    }
    void choices()
    {
        QFETCH(QRLConflictCopies::Choice, choice);
        QFETCH(bool, folder_in_the_way);
        QFETCH(bool, done);
        QFETCH(QByteArray, file);
        QFETCH(bool, copy_left);
        QTemporaryDir dir;
        const QString original = dir.filePath("notes.txt");
        const QString copy = dir.filePath("notes (conflict_on_2027-01-03).txt");
        // The QFile closes when the lambda returns, so the bytes are on disk before apply looks at
        // them.
        const auto write = [](const QString &path, const QByteArray &text) {
            QFile out(path);
            return out.open(QIODevice::WriteOnly) && out.write(text) == text.size();
        };
        QVERIFY(write(copy, "local"));
        // The folder is given content, so that the check below would notice if it had been emptied
        // or replaced.
        if (folder_in_the_way)
            QVERIFY(QDir().mkpath(original + "/inside"));
        else
            QVERIFY(write(original, "box"));
        QCOMPARE(QRLConflictCopies::apply(copy, choice), done);
        QCOMPARE(QFileInfo::exists(copy), copy_left);
        if (folder_in_the_way) {
            QVERIFY(QFileInfo(original + "/inside").isDir());
        } else {
            QFile in(original);
            QVERIFY(in.open(QIODevice::ReadOnly));
            QCOMPARE(in.readAll(), file);
        }
    }

    // A copy that is a link to a folder goes by itself: what it points to stays.
    void a_linked_copy_goes_alone()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("elsewhere/kept")));
        QVERIFY(QDir().mkpath(dir.filePath("src")));
        const QString copy = dir.filePath("src (conflict_on_2027-01-03)");
        QVERIFY(QFile::link(dir.filePath("elsewhere"), copy));
        QVERIFY(QRLConflictCopies::apply(copy, QRLConflictCopies::Choice::KeepBox));
        // isSymLink looks at the link itself; exists() would follow it and also say no for a link
        // whose target had been deleted.
        QVERIFY(!QFileInfo(copy).isSymLink());
        QVERIFY(QFileInfo(dir.filePath("elsewhere/kept")).isDir());
    }
};

// A Q_OBJECT class declared in a .cpp file needs moc's output included in that same file, after
// the class.
QRL_TEST_MAIN(TestConflictCopies)
#include "tst_QRLConflictCopies.moc"
