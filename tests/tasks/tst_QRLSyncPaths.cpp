#include "QRLSyncPaths.h"
#include "QRLSyncScope.h"
#include "QRLTestMain.h"

#include <QTest>

// "*": a run over everything.
static const QStringList WHOLE{QStringLiteral("*")};

class TestSyncPaths : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void merge_data()
    {
        QTest::addColumn<QStringList>("changed");
        QTest::addColumn<QStringList>("expected");
        const auto files = [](const QString &folder, int count) {
            QStringList list;
            for (int n = 0; n < count; ++n)
                list << QStringLiteral("%1/f%2.txt").arg(folder).arg(n);
            return list;
        };
        QTest::newRow("one save") << QStringList{"src/a.c"} << QStringList{"src/a.c"};
        QTest::newRow("nothing") << QStringList{} << QStringList{};
        QTest::newRow("repeated and untidy")
            << QStringList{"./src/a.c", "src//a.c/", "/src/a.c"} << QStringList{"src/a.c"};
        // A new folder, the files made in it before it was watched, and both ends of a move.
        QTest::newRow("a folder holds its files")
            << QStringList{"new/deep/f.txt", "new", "new/g.txt"} << QStringList{"new"};
        QTest::newRow("both ends of a move") << QStringList{"old/name.txt", "other/name.txt"}
                                             << QStringList{"old/name.txt", "other/name.txt"};
        QTest::newRow("a prefix of a name is no folder")
            << QStringList{"src", "src2/a.c"} << QStringList{"src", "src2/a.c"};
        QTest::newRow("8 siblings stay") << files("lib", 8) << files("lib", 8);
        QTest::newRow("9 siblings fold into their folder")
            << files("lib", 9) + QStringList{"doc/x.md"} << QStringList{"doc/x.md", "lib"};
        // lib/a .. lib/i each with many files: the folded folders are many siblings in turn.
        QStringList nested;
        for (const QChar folder : QStringLiteral("abcdefghi"))
            nested << files(QStringLiteral("lib/") + folder, 9);
        QTest::newRow("folding goes up") << nested << QStringList{"lib"};
        QTest::newRow("many at the top is everything")
            << files("", 9).replaceInStrings(QStringLiteral("/"), QString()) << WHOLE;
        // 7 x 7 x 7 files, no folder with more than 7 of them changed: 343 paths.
        QStringList spread;
        for (int n = 0; n < 343; ++n)
            spread << QStringLiteral("a%1/b%2/c%3.txt").arg(n / 49).arg(n / 7 % 7).arg(n % 7);
        QTest::newRow("more than 300 paths is everything") << spread << WHOLE;
        QTest::newRow("the folder itself") << QStringList{"src/a.c", "."} << WHOLE;
        QTest::newRow("a .gitignore changed") << QStringList{"src/a.c", "src/.gitignore"} << WHOLE;
        // Paths come from the box too: nothing may make unison look outside the folder or read
        // a path as an option.
        QTest::newRow("a parent step") << QStringList{"src/../../etc"} << WHOLE;
        QTest::newRow("an option") << QStringList{"-ignore"} << WHOLE;
        QTest::newRow("a dot inside") << QStringList{"src/./a.c"} << WHOLE;
        QTest::newRow("names with spaces and dashes")
            << QStringList{"my notes/to-do list.txt"} << QStringList{"my notes/to-do list.txt"};
        // Ignored: node_modules anywhere, and the paths below it.
        QTest::newRow("ignored paths are left out")
            << QStringList{"web/node_modules/x/y.js", "node_modules", "web/app.js"}
            << QStringList{"web/app.js"};
        QTest::newRow("only ignored paths: nothing")
            << QStringList{"node_modules/a.js", "node_modules/b.js"} << QStringList{};
        QTest::newRow("a .gitignore below an ignored folder")
            << QStringList{"node_modules/pkg/.gitignore"} << QStringList{};
    }
    void merge()
    {
        QFETCH(QStringList, changed);
        QFETCH(QStringList, expected);
        const std::optional<QStringList> merged =
            QRLSyncPaths::merge(changed, [](const QString &path) {
                return path.section(QLatin1Char('/'), -1) == QLatin1String("node_modules");
            });
        QCOMPARE(merged.value_or(WHOLE), expected);
    }
    // Changes gather until a run takes them; a burst past the cap is kept as "everything", so
    // it costs no more memory than the cap and is not synced as a part of it.
    void a_scope_gathers_until_taken()
    {
        QRLSyncScope scope;
        scope.add(QStringList{"a", "b", "a"});
        QCOMPARE(scope.paths().size(), 2);
        const QRLSyncScope taken = scope.take();
        QVERIFY(scope.empty());
        QCOMPARE(taken.paths().size(), 2);

        for (qsizetype n = 0; n <= QRLSyncScope::MAX_PATHS; ++n)
            scope.add(QStringLiteral("f%1").arg(n));
        QVERIFY(scope.whole());
        QVERIFY(scope.paths().isEmpty());
        scope.add(QStringLiteral("later"));
        QVERIFY(scope.whole());
        QRLSyncScope other;
        other.add(scope);
        QVERIFY(other.whole());
    }
};

QRL_TEST_MAIN(TestSyncPaths)
#include "tst_QRLSyncPaths.moc"
