#include "QRLBulkCopy.h"
#include "QRLIgnoreMatcher.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Every entry below root, relative, sorted.
QStringList entries(const QString &root)
{
    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(root).relativeFilePath(it.next());
    paths.sort();
    return paths;
}

// Runs a program to its end: its exit code (-1 when it did not end normally).
int run(const QString &program, const QStringList &arguments, const QByteArray &input = {},
        const QStringList &environment = {}, QByteArray *output = nullptr)
{
    QProcess process;
    if (!environment.isEmpty())
        process.setEnvironment(QProcess::systemEnvironment() + environment);
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitCode();
}

// A tree with one of each kind of entry that unison's rules tell apart: names with leading
// dots, nested folders, links, a fifo (unison skips it).
void make_tree(const QString &root)
{
    for (const char *path :
         {"a.txt", ".hidden", ".x~", "y~", "b.pyc", ".c.pyc", "src/main.c", "src/.#lock",
          "src/gen/out.o", "node_modules/pkg/index.js", "docs/read me.txt",
          "n.conflict-20270101-120000-local.txt", ".unison.f.unison.tmp", "x.unison.tmp",
          "deep/node_modules/m.js", "Thumbs.db"})
        QVERIFY(write_file(root + QLatin1Char('/') + QLatin1String(path), "x\n"));
    QVERIFY(QDir().mkpath(root + "/empty"));
    QVERIFY(QFile::link("a.txt", root + "/link"));
    QVERIFY(QFile::link("nowhere", root + "/dangling"));
    QCOMPARE(::mkfifo(QFile::encodeName(root + "/fifo").constData(), 0600), 0);
}

} // namespace

class TestBulkCopy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The copy takes what unison takes: the same rules given to a real unison between two
    // folders here leave the same entries on the other side.
    void takes_what_unison_takes_data()
    {
        QTest::addColumn<QStringList>("rules");
        QTest::addRow("no rules") << QStringList();
        QTest::addRow("names, with leading dots")
            << QStringList{"Name *~", "Name *.pyc", "Name .#*", "Name Thumbs.db"};
        QTest::addRow("alternatives, folders")
            << QStringList{"Name {node_modules,.hidden}", "Name {gen,empty}"};
        QTest::addRow("sets and single characters") << QStringList{"Name [ab].*", "Name ?.txt"};
        QTest::addRow("a path from the top and a regex")
            << QStringList{"Path src/gen", "Regex docs/.*\\.txt"};
        QTest::addRow("below a path") << QStringList{"BelowPath deep"};
        QTest::addRow("conflict copies") << QStringList{"Name *.conflict-????????-??????-local*"};
    }
    void takes_what_unison_takes()
    {
        QFETCH(QStringList, rules);
        QTemporaryDir dir;
        const QString source = dir.filePath("a");
        const QString target = dir.filePath("b");
        make_tree(source);
        QVERIFY(QDir().mkpath(target));
        QStringList arguments{source, target, "-batch", "-auto", "-log=false"};
        for (const QString &rule : rules)
            arguments << "-ignore" << rule;
        run("unison", arguments, {}, {"UNISON=" + dir.filePath("u")});

        QStringList taken = QRLBulkCopy::selected_here(source, QRLIgnoreMatcher(rules));
        taken.sort();
        QCOMPARE(taken, entries(target));
    }

    // The box's listing, as find prints it, read back; what is below a folder left out goes
    // with it.
    void reads_and_selects_a_listing()
    {
        static const char raw[] = "d src\0f src/a b.c\0l src/link\0p src/fifo\0d node_modules\0"
                                  "f node_modules/x.js\0d node_modules/sub\0f node_modules/sub/y\0"
                                  "f naïve\0garbage\0";
        const QByteArray listing(raw, sizeof(raw) - 1);
        using Kind = QRLBulkCopy::Entry::Kind;
        const QList<QRLBulkCopy::Entry> parsed = QRLBulkCopy::parse_listing(listing);
        QCOMPARE(parsed.size(), 9);
        QCOMPARE(parsed.at(1), (QRLBulkCopy::Entry{Kind::File, "src/a b.c"}));
        QCOMPARE(parsed.at(3).kind, Kind::Other);
        QCOMPARE(parsed.at(8).path, QString::fromUtf8("naïve"));
        QCOMPARE(QRLBulkCopy::selected(parsed, QRLIgnoreMatcher({"Name node_modules"})),
                 (QStringList{"src", "src/a b.c", "src/link", QString::fromUtf8("naïve")}));
    }

    void decides_data()
    {
        QTest::addColumn<bool>("first_sync");
        QTest::addColumn<bool>("local_empty");
        QTest::addColumn<std::optional<bool>>("box_empty");
        QTest::addColumn<QRLBulkCopy::Direction>("direction");
        using D = QRLBulkCopy::Direction;
        QTest::addRow("new box") << true << false << std::optional<bool>(true) << D::ToBox;
        QTest::addRow("new folder") << true << true << std::optional<bool>(false) << D::ToLocal;
        QTest::addRow("both empty") << true << true << std::optional<bool>(true) << D::None;
        QTest::addRow("both full: unison and the question")
            << true << false << std::optional<bool>(false) << D::None;
        QTest::addRow("box not reached") << true << true << std::optional<bool>() << D::None;
        QTest::addRow("box emptied after a sync: the deletion review's")
            << false << false << std::optional<bool>(true) << D::None;
        QTest::addRow("folder emptied after a sync")
            << false << true << std::optional<bool>(false) << D::None;
    }
    void decides()
    {
        QFETCH(bool, first_sync);
        QFETCH(bool, local_empty);
        QFETCH(std::optional<bool>, box_empty);
        QFETCH(QRLBulkCopy::Direction, direction);
        QCOMPARE(QRLBulkCopy::decide({first_sync, local_empty, box_empty}), direction);
    }

    // unison's records of a sync name the folder; a record that cannot be read counts as one.
    void knows_a_folder_synced_before()
    {
        QTemporaryDir dir;
        const QString unison_dir = dir.filePath("u");
        const QString synced = dir.filePath("my box");
        QVERIFY(write_file(synced + "/f", "x\n"));
        QVERIFY(QDir().mkpath(dir.filePath("other")));
        QVERIFY(!QRLBulkCopy::has_archive(unison_dir, synced)); // no records at all
        QCOMPARE(run("unison", {synced, dir.filePath("other"), "-batch", "-auto", "-log=false"}, {},
                     {"UNISON=" + unison_dir}),
                 0);
        QVERIFY(QRLBulkCopy::has_archive(unison_dir, synced));
        QVERIFY(!QRLBulkCopy::has_archive(unison_dir, dir.filePath("my"))); // a prefix of it
        QVERIFY(!QRLBulkCopy::has_archive(unison_dir, dir.filePath("never")));
        QVERIFY(write_file(unison_dir + "/ar0123", "not a record"));
        QVERIFY(QRLBulkCopy::has_archive(unison_dir, dir.filePath("never")));
    }

    // The box's side of a copy to it: the stream goes into an empty workspace whole, modes and
    // links as they were; into one that holds anything, nothing at all goes (and nothing is
    // left behind beside it).
    void unpacks_into_an_empty_workspace_only_data()
    {
        QTest::addColumn<QString>("present");
        QTest::addRow("empty workspace") << QString();
        QTest::addRow("a file of the same name") << "a.txt";
        QTest::addRow("another file") << "other.txt";
        QTest::addRow("a hidden file") << ".profile";
    }
    void unpacks_into_an_empty_workspace_only()
    {
        QFETCH(QString, present);
        QTemporaryDir dir;
        const QString source = dir.filePath("source");
        const QString home = dir.filePath("home");
        QVERIFY(write_file(source + "/a.txt", "new\n"));
        QVERIFY(write_file(source + "/bin/run", "#!/bin/sh\n"));
        QVERIFY(QFile::setPermissions(source + "/bin/run", QFile::ReadOwner | QFile::WriteOwner |
                                                               QFile::ExeOwner | QFile::ReadGroup |
                                                               QFile::ExeGroup));
        QVERIFY(QFile::link("bin", source + "/to-bin"));
        QVERIFY(QDir().mkpath(home + "/workspace"));
        if (!present.isEmpty())
            QVERIFY(write_file(home + "/workspace/" + present, "mine\n"));

        QByteArray stream;
        QCOMPARE(run("tar", QRLBulkCopy::pack_arguments(source),
                     QRLBulkCopy::path_list({"a.txt", "bin", "bin/run", "to-bin"}), {}, &stream),
                 0);
        QByteArray named;
        const int status =
            run("sh", {"-c", QRLBulkCopy::unpack_command()}, stream, {"HOME=" + home}, &named);
        if (present.isEmpty()) {
            QCOMPARE(status, 0);
            QCOMPARE(named.count('\n'), 4); // the progress: one line an entry
            QCOMPARE(entries(home + "/workspace"),
                     (QStringList{"a.txt", "bin", "bin/run", "to-bin"}));
            QCOMPARE(QFileInfo(home + "/workspace/bin/run").permissions(),
                     QFileInfo(source + "/bin/run").permissions());
            QCOMPARE(QFileInfo(home + "/workspace/to-bin").symLinkTarget(),
                     home + "/workspace/bin");
        } else {
            QCOMPARE(status, QRLBulkCopy::REFUSED);
            QCOMPARE(entries(home + "/workspace"), QStringList{present});
            QFile kept(home + "/workspace/" + present);
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("mine\n"));
        }
        QCOMPARE(QDir(home).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"workspace"});
    }

    // This computer's side: entries move in from the staging folder, never over one that
    // appeared meanwhile.
    void moves_in_without_replacing()
    {
        QTemporaryDir dir;
        const QString staging = dir.filePath("staging");
        const QString root = dir.filePath("root");
        QVERIFY(write_file(staging + "/a.txt", "copied\n"));
        QVERIFY(write_file(staging + "/src/main.c", "copied\n"));
        QVERIFY(write_file(staging + "/.env", "copied\n"));
        QVERIFY(write_file(root + "/a.txt", "mine\n"));

        QCOMPARE(QRLBulkCopy::move_in(staging, root), (QStringList{".env", "src"}));
        QFile kept(root + "/a.txt");
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("mine\n"));
        QCOMPARE(entries(root), (QStringList{".env", "a.txt", "src", "src/main.c"}));
        QCOMPARE(entries(staging), QStringList{"a.txt"});
    }
};

QRL_TEST_MAIN(TestBulkCopy)
#include "tst_QRLBulkCopy.moc"
