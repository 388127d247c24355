#include "QRLConflictCopies.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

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
        QTest::addRow("with a suffix") << "notes.txt"
                                       << "notes (conflict*).txt"
                                       << "notes (conflict_on_2027-01-03).txt";
        QTest::addRow("numbered") << "view.js"
                                  << "view (conflict*).js"
                                  << "view (conflict #1_on_2027-01-03).js";
        QTest::addRow("two dots: the last suffix") << "a.tar.gz"
                                                   << "a.tar (conflict*).gz"
                                                   << "a.tar (conflict_on_2027-01-03).gz";
        QTest::addRow("no suffix") << "Makefile"
                                   << "Makefile (conflict*)"
                                   << "Makefile (conflict_on_2027-01-03)";
        QTest::addRow("a hidden file") << ".env"
                                       << ".env (conflict*)"
                                       << ".env (conflict_on_2027-01-03)";
        QTest::addRow("parentheses of its own") << "draft (v2).md"
                                                << "draft (v2) (conflict*).md"
                                                << "draft (v2) (conflict_on_2027-01-03).md";
    }
    void names()
    {
        QFETCH(QString, file);
        QFETCH(QString, pattern);
        QFETCH(QString, copy);
        QCOMPARE(QRLConflictCopies::pattern_for(file), pattern);
        QCOMPARE(QRLConflictCopies::original_of("/home/u/Quarlo/web/src/" + copy),
                 "/home/u/Quarlo/web/src/" + file);
    }

    void no_copies_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addRow("a plain file") << "notes.txt";
        QTest::addRow("the mark first") << " (conflict_on_x).txt";
        QTest::addRow("not closed") << "notes (conflict.txt";
    }
    void no_copies()
    {
        QFETCH(QString, name);
        QVERIFY(QRLConflictCopies::original_of("/d/" + name).isEmpty());
    }

    // Copies still there stay listed, new ones are found next to the run's conflicts, each once.
    void collect()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        QDir().mkpath(root + "/src");
        for (const char *name :
             {"src/view.js", "src/view (conflict_on_2027-01-03).js",
              "src/view (conflict #1_on_2027-01-03).js", "src/other.js",
              "src/other (conflict_on_2027-01-03).js", "old (conflict_on_x).md"}) {
            QFile file(root + '/' + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString old = root + "/old (conflict_on_x).md";
        const QString gone = root + "/gone (conflict_on_x).md";
        const QStringList copies =
            QRLConflictCopies::collect(root, {old, gone}, {"src/view.js", "src/view.js"});
        QCOMPARE(copies, (QStringList{old, root + "/src/view (conflict #1_on_2027-01-03).js",
                                      root + "/src/view (conflict_on_2027-01-03).js"}));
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
        const auto write = [](const QString &path, const QByteArray &text) {
            QFile out(path);
            return out.open(QIODevice::WriteOnly) && out.write(text) == text.size();
        };
        QVERIFY(write(copy, "local"));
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
        QVERIFY(!QFileInfo(copy).isSymLink());
        QVERIFY(QFileInfo(dir.filePath("elsewhere/kept")).isDir());
    }
};

QRL_TEST_MAIN(TestConflictCopies)
#include "tst_QRLConflictCopies.moc"
