#include "QRLSyncIgnores.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestSyncIgnores : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // .gitignore patterns as unison rules: names anywhere, paths from the file's folder, and
    // what has no unison form named instead of guessed.
    void translation_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<QStringList>("rules");
        QTest::addColumn<QStringList>("untranslated");

        QTest::addRow("names and globs at the top")
            << "" << QStringList{"node_modules", "*.log", "# a comment", "", "build/"}
            << QStringList{"Name node_modules", "Name *.log", "Name build"} << QStringList{};
        QTest::addRow("paths from the top")
            << "" << QStringList{"/dist", "out/gen", "docs/**", "**/tmp"}
            << QStringList{"Regex dist", "Regex out/gen", "Regex docs", "Name tmp"}
            << QStringList{};
        QTest::addRow("in a folder")
            << "web/app" << QStringList{"*.map", "/cache.d"}
            << QStringList{"Regex web/app/(.*/)?[^/]*\\.map", "Regex web/app/cache\\.d"}
            << QStringList{};
        QTest::addRow("no unison form")
            << "lib" << QStringList{"!keep.log", "a/**/b", "\\#file"} << QStringList{}
            << QStringList{"lib/.gitignore: !keep.log", "lib/.gitignore: a/**/b",
                           "lib/.gitignore: \\#file"};
        QTest::addRow("user list") << "" << QStringList{"!x"} << QStringList{} << QStringList{"!x"};
        // A class "[!...]" is negated in the rule, as in git.
        QTest::addRow("a negated class")
            << "src" << QStringList{"/out[!s]", "*.[!c]"}
            << QStringList{"Regex src/out[^s]", "Regex src/(.*/)?[^/]*\\.[^c]"} << QStringList{};
    }
    void translation()
    {
        QFETCH(QString, dir);
        QFETCH(QStringList, patterns);
        QFETCH(QStringList, rules);
        QFETCH(QStringList, untranslated);
        const QRLSyncIgnores::Rules actual = QRLSyncIgnores::translate(patterns, dir);
        QCOMPARE(actual.rules, rules);
        QCOMPARE(actual.untranslated, untranslated);
    }

    // Every .gitignore of the tree counts, except below folders the list already ignores.
    void gitignore_files_are_found()
    {
        QTemporaryDir root;
        // The parent folder is made first because QFile does not create missing folders when it
        // opens a file.
        const auto write = [&](const QString &path, const QByteArray &text) {
            QDir().mkpath(QFileInfo(root.filePath(path)).path());
            QFile file(root.filePath(path));
            return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
        };
        QVERIFY(write(".gitignore", "*.o\n!main.o\n"));
        QVERIFY(write("src/.gitignore", "gen/\n"));
        QVERIFY(write("node_modules/pkg/.gitignore", "*.js\n"));
        const QRLSyncIgnores::Rules rules =
            QRLSyncIgnores::from_gitignore_files(root.path(), {"node_modules"});
        QCOMPARE(rules.rules, (QStringList{"Name *.o", "Regex src/(.*/)?gen"}));
        QCOMPARE(rules.untranslated, QStringList{".gitignore: !main.o"});
    }

    // What the rules leave alone here, as the box's menu counts it: an ignored folder once,
    // nothing below it, names anywhere and paths from the top.
    void ignored_entries_are_counted()
    {
        QTemporaryDir root;
        for (const char *path :
             {"node_modules/a/b.js", "node_modules/c.js", "src/x.pyc", "src/main.c", "dist/app.js",
              "src/dist/keep.js", ".git/HEAD", "notes.txt"}) {
            QDir().mkpath(QFileInfo(root.filePath(path)).path());
            QFile file(root.filePath(path));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // A link to a folder is one entry: what its target holds is not counted again.
        QVERIFY(QFile::link(root.filePath("src"), root.filePath("linked-src")));
        const QStringList rules{"Name {.git,.svn}", "Name node_modules", "Name *.pyc",
                                "Regex dist"};
        QCOMPARE(QRLSyncIgnores::count_ignored(root.path(), rules), 4);
        QCOMPARE(QRLSyncIgnores::count_ignored(root.path(), {}), 0);
    }
};

QRL_TEST_MAIN(TestSyncIgnores)
#include "tst_QRLSyncIgnores.moc"
