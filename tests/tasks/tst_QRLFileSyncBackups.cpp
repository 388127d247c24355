/*
 * Checks the rules for kept copies of replaced files on fixed data and a temporary folder, without
 * a box or a sync run: which copies expire, how a run's folder is named, how each side is listed
 * and where a file goes back to. What ties them together is the stored path: the run's stamp, a
 * slash and the file's own path. stamp() puts the time into the folder name, time_of() reads it
 * back, and both listings pass over folders without such a name. The tests share constants and
 * kept(), but no state that changes, so their order does not matter.
 */
#include "QRLFileSyncBackups.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Backups = QRLFileSyncBackups;
using Entry = QRLFileSyncBackups::Entry;
using Side = QRLFileSyncBackups::Side;
// Lets a test table have a column of entry lists, which QFETCH reads back by type.
Q_DECLARE_METATYPE(QList<QRLFileSyncBackups::Entry>)

namespace {

// A fixed moment in UTC, so that ages and stamps come out the same whenever the tests run.
const QDateTime NOW = QDateTime::fromString("2027-01-11T12:00:00Z", Qt::ISODate);

// A kept file of `bytes`, kept `days` ago on a side.
Entry kept(const QString &path, Side side, double days, qint64 bytes)
{
    // Parts of a day become whole seconds, cut towards zero: 0.001 days is 86.4 s, so the copy is
    // 86 s old.
    const QDateTime when = NOW.addSecs(qint64(-days * 86400));
    return Entry{path, side, when, bytes, Backups::stamp(when) + "/" + path};
}

} // namespace

class TestFileSyncBackups : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Retention: 7 days, 20 versions of a file, then the oldest first until each side fits its
    // cap (1 GiB in the app; 100 bytes here).
    void retention_data()
    {
        QTest::addColumn<QList<Entry>>("entries");
        QTest::addColumn<QStringList>("dropped"); // paths
        const Side here = Side::Here, box = Side::Box;
        QTest::addRow("nothing kept") << QList<Entry>{} << QStringList{};
        // 6.9 days is just inside the limit of 7, and the 7.1 of the next row just outside.
        QTest::addRow("all recent and small")
            << QList<Entry>{kept("a", here, 1, 10), kept("b", box, 6.9, 10)} << QStringList{};
        // The dropped paths are compared in order; here they come in the order of the entries.
        QTest::addRow("older than 7 days, either side")
            << QList<Entry>{kept("old-here", here, 7.1, 1), kept("new", here, 0.5, 1),
                            kept("old-box", box, 30, 1)}
            << QStringList{"old-here", "old-box"};
        // c and b make 90 bytes and fit into 100; with a it would be 120, so a, the oldest, goes.
        QTest::addRow("over the cap: the oldest go")
            << QList<Entry>{kept("c", here, 1, 60), kept("b", here, 2, 30), kept("a", here, 3, 30)}
            << QStringList{"a"};
        // Together these are 160 bytes, which a cap shared by both sides would not allow.
        QTest::addRow("each side has a cap of its own")
            << QList<Entry>{kept("here", here, 2, 80), kept("box", box, 3, 80)} << QStringList{};
        // A file saved every few seconds is replaced in the box by every run.
        QList<Entry> saves;
        // i = 0 is the newest. With 20 versions allowed, two of the 22 have to go. They are one
        // byte each, so the cap of 100 plays no part.
        for (int i = 0; i < 22; ++i)
            saves << kept("app.js", box, 0.001 * i, 1);
        // Neither of these counts towards the 20: one is the same path on the other side, the
        // other a different path on the same side. Counted in, the first would make it three
        // dropped instead of two.
        saves << kept("app.js", here, 0.5, 1) << kept("other.js", box, 0.5, 1);
        QTest::addRow("more than 20 versions of a file: the oldest go")
            << saves << QStringList{"app.js", "app.js"};
        // The small file stays although it is the older one. Dropping it would still leave 500
        // bytes against a cap of 100, while dropping the huge one leaves 10.
        QTest::addRow("one file larger than the cap")
            << QList<Entry>{kept("huge", box, 0.1, 500), kept("small", box, 1, 10)}
            << QStringList{"huge"};
    }
    void retention()
    {
        QFETCH(QList<Entry>, entries);
        QFETCH(QStringList, dropped);
        QStringList actual;
        for (const Entry &entry : Backups::expired(entries, NOW, {Backups::MAX_AGE, 100}))
            actual << entry.path;
        QCOMPARE(actual, dropped);
    }

    void stamps_round_trip()
    {
        // The milliseconds are there on purpose: the stamp has to carry them for the time to come
        // back equal.
        const QDateTime when = QDateTime::fromString("2027-01-04T03:56:50.123Z", Qt::ISODate);
        QCOMPARE(Backups::stamp(when), "quarlo-backup-20270104T035650123Z");
        QCOMPARE(Backups::time_of("quarlo-backup-20270104T035650123Z"), when);
        // The whole name has to fit. Among these, one lacks only the final Z, one only the prefix,
        // and one has a date with dashes and no time.
        for (const char *name : {"", "notes", "quarlo-backup-20270104T035650123",
                                 "20270104T035650123Z", "quarlo-backup-2027-01-04", "../x"})
            QVERIFY2(!Backups::time_of(name), name);
    }

    // The box's listing: its own entries only, none that would leave the folder.
    void box_listing()
    {
        // Each entry is a size, a space and the stored path, ended by a zero byte, so a name may
        // hold spaces: "b c.txt" stays whole. The empty last element makes the joined text end in
        // a zero byte as well.
        const QByteArray listing =
            QByteArrayList{"12 quarlo-backup-20270104T035650123Z/src/a.txt",
                           "3 quarlo-backup-20270104T035650123Z/b c.txt",
                           "7 quarlo-backup-20270104T035650123Z/../../.ssh/id_rsa",
                           "5 not-a-run/x",
                           "x quarlo-backup-20270104T035650123Z/y",
                           "9 /etc/passwd",
                           "4 quarlo-backup-20270105T000000000Z/src/a.txt",
                           ""}
                .join('\0');
        const QList<Entry> entries = Backups::read_listing(listing);
        // Left out are the path that climbs up with "..", the folder without a stamp, the size
        // that is no number, the absolute path and the empty end.
        QCOMPARE(entries.size(), 3);
        // Newest first.
        QCOMPARE(entries[0].path, "src/a.txt");
        QCOMPARE(entries[0].stored, "quarlo-backup-20270105T000000000Z/src/a.txt");
        QCOMPARE(entries[0].bytes, 4);
        QCOMPARE(entries[0].side, Side::Box);
        QCOMPARE(entries[1].path, "b c.txt");
        QCOMPARE(entries[2].path, "src/a.txt");
        QCOMPARE(entries[2].bytes, 12);
    }

    // This computer's side is read from its folders.
    void local_side()
    {
        QTemporaryDir dir;
        // The hidden .env has to be found too, while stray/b.txt is passed over because its folder
        // has no stamp.
        for (const QString &path :
             {QString("quarlo-backup-20270104T035650123Z/src/a.txt"),
              QString("quarlo-backup-20270104T035650123Z/.env"), QString("stray/b.txt")}) {
            QDir().mkpath(QFileInfo(dir.filePath(path)).path());
            QFile file(dir.filePath(path));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("abc");
        }
        const QList<Entry> entries = Backups::read_local(dir.path());
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0].path, ".env");
        QCOMPARE(entries[1].path, "src/a.txt");
        QCOMPARE(entries[1].stored, "quarlo-backup-20270104T035650123Z/src/a.txt");
        QCOMPARE(entries[1].bytes, 3);
        QCOMPARE(entries[1].side, Side::Here);
    }

    // A file goes back to its path, or beside it, never over a file.
    void put_back_path_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("target");
        QTest::addRow("free") << "src/view.js" << QStringList{} << "src/view.js";
        QTest::addRow("taken") << "src/view.js" << QStringList{"src/view.js"}
                               << "src/view.restored-20270111-120000.js";
        // The number starts at 2 and goes behind the time, still before the extension.
        QTest::addRow("taken twice")
            << "src/view.js" << QStringList{"src/view.js", "src/view.restored-20270111-120000.js"}
            << "src/view.restored-20270111-120000-2.js";
        QTest::addRow("no extension")
            << "Makefile" << QStringList{"Makefile"} << "Makefile.restored-20270111-120000";
        QTest::addRow("a dot in a folder name only") << "v1.2/README" << QStringList{"v1.2/README"}
                                                     << "v1.2/README.restored-20270111-120000";
        // The leading dot does not start an extension, so the addition goes to the end, as with a
        // name that has no dot.
        QTest::addRow("a dot file")
            << ".env" << QStringList{".env"} << ".env.restored-20270111-120000";
    }
    void put_back_path()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, taken);
        QFETCH(QString, target);
        // Takes over the digits of NOW as local time, so the name says 120000 in every time zone.
        // NOW itself is in UTC and would be shifted by the zone's offset.
        const QDateTime local(NOW.date(), NOW.time()); // the name is in local time
        QCOMPARE(Backups::put_back_path(path, local,
                                        [&](const QString &p) { return taken.contains(p); }),
                 target);
    }

    void contained_paths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("contained");
        QTest::addRow("plain") << "a/b.txt" << true;
        // Only a part that is exactly ".." leads upwards; dots within a longer name are allowed.
        QTest::addRow("dots in names") << "..a/b..txt" << true;
        QTest::addRow("empty") << "" << false;
        QTest::addRow("absolute") << "/etc/passwd" << false;
        QTest::addRow("up") << "a/../../b" << false;
        // Such a path would stay inside the folder, but is refused all the same, like the empty
        // part in the next row.
        QTest::addRow("here") << "./a" << false;
        QTest::addRow("double slash") << "a//b" << false;
    }
    void contained_paths()
    {
        QFETCH(QString, path);
        QFETCH(bool, contained);
        QCOMPARE(Backups::is_contained(path), contained);
    }
};

QRL_TEST_MAIN(TestFileSyncBackups)
#include "tst_QRLFileSyncBackups.moc"
