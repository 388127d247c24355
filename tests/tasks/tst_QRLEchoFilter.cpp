/*
 * Checks which file events count as a change and which are only the echo of what a sync run wrote
 * itself. The Run fixture opens a run on a filter over a temporary folder and registers the
 * written paths; see() feeds it events, and end_run() gives the paths that were changes after all.
 * The order matters: begin_run(), add_written(), the events, end_run(), and only then the late
 * events. The table-driven tests pass times in as offsets from the start, so they try the 2 s
 * grace without waiting for it.
 */
#include "QRLEchoFilter.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Side = QRLEchoFilter::Side;
using namespace std::chrono_literals;

namespace {

// Makes the parent folders first, as opening a file does not create them. A file already there is
// replaced whole.
bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) >= 0;
}

// A folder with the files a run wrote, and a filter over it in a run that writes `written` to
// `side` ("box:here": written to the box, the events here).
struct Run
{
    // Stands before the filter because members are built in this order and the filter takes its
    // path. At the end the filter goes first, then the folder with its files.
    QTemporaryDir root;
    QRLEchoFilter filter{root.path(), 2s};
    Side written_side;
    Side event_side;
    QRLEchoFilter::Clock::time_point start = QRLEchoFilter::Clock::now();

    // One word serves for both sides: "box" starts with box and does not end with here, so both
    // are the box. "here:box" gives a write here and events from the box.
    Run(const QString &side, const QStringList &written)
        : written_side(side.startsWith(QLatin1String("box")) ? Side::Box : Side::Here),
          event_side(side.endsWith(QLatin1String("here")) ? Side::Here : Side::Box)
    {
        filter.begin_run();
        filter.add_written(written_side, written);
    }
    // The events during the run, in order: "!path" edits the file here just before.
    bool see(const QStringList &events)
    {
        bool all_left_out = true;
        for (QString path : events) {
            if (path.startsWith(QLatin1Char('!'))) {
                path.remove(0, 1);
                // This text is longer than the run's version (25 bytes against 17), so the edit
                // changes the file's size even if both writes fall into the same clock tick.
                if (!write_file(root.filePath(path), "the user's longer version"))
                    return false;
            } else if (!QFileInfo::exists(root.filePath(path))) {
                // Gives a path's first event a file to look at. A second event finds the file and
                // leaves it untouched, so "a.txt" twice stands for one write reported twice.
                write_file(root.filePath(path), "the run's version");
            }
            // The call stands left of the && so that it is made for every event, also after one
            // that was not left out.
            all_left_out = filter.is_echo(event_side, path, start + 100ms) && all_left_out;
        }
        return all_left_out;
    }
};

} // namespace

class TestEchoFilter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Events during a run are all left out and judged at its end, against its whole plan.
    void during_a_run_data()
    {
        QTest::addColumn<QString>("side");
        QTest::addColumn<QStringList>("written");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("changed"); // the paths that were changes

        const QStringList one{"a.txt"};
        QTest::addRow("box: the run's write")
            << "box" << one << QStringList{"a.txt"} << QStringList();
        // The deeper path comes first: writing it creates the folder src/x, so the second event
        // finds a folder there. The other way round, src/x would be written as a plain file.
        QTest::addRow("box: inside a folder the run copied")
            << "box" << QStringList{"src"} << QStringList{"src/x/y.js", "src/x"} << QStringList();
        // "src" covers "src/..." but not "src2/...": a match has to end where a path part ends.
        QTest::addRow("box: a sibling whose name starts like it")
            << "box" << QStringList{"src"} << QStringList{"src2/y.js"} << QStringList{"src2/y.js"};
        QTest::addRow("box: a path the run did not write")
            << "box" << one << QStringList{"a.txt", "b.txt"} << QStringList{"b.txt"};
        QTest::addRow("box: a path the run wrote here only")
            << "here:box" << one << QStringList{"a.txt"} << QStringList{"a.txt"};
        // Nothing was written in this row, so the name alone decides.
        QTest::addRow("box: unison's temporary file")
            << "box" << QStringList() << QStringList{"d/.unison.e.f.123.unison.tmp"}
            << QStringList();
        QTest::addRow("here: the run's write, reported twice")
            << "here" << one << QStringList{"a.txt", "a.txt"} << QStringList();
        // Two events for the same path, but it is listed once as a change.
        QTest::addRow("here: edited after the run's write")
            << "here" << one << QStringList{"a.txt", "!a.txt"} << QStringList{"a.txt"};
        // Only the outermost folder has the temporary name; b.txt inside it is left out as well.
        QTest::addRow("here: inside unison's temporary folder")
            << "here" << QStringList() << QStringList{".unison.src.f.1.unison.tmp/a/b.txt"}
            << QStringList();
        QTest::addRow("here: a path the run wrote to the box only")
            << "box:here" << one << QStringList{"a.txt"} << QStringList{"a.txt"};
        QTest::addRow("here: the run's write and a change beside it")
            << "here" << one << QStringList{"a.txt", "b.txt"} << QStringList{"b.txt"};
    }
    void during_a_run()
    {
        QFETCH(QString, side);
        QFETCH(QStringList, written);
        QFETCH(QStringList, events);
        QFETCH(QStringList, changed);
        Run run(side, written);
        QVERIFY(run.see(events));
        QCOMPARE(run.filter.end_run(run.start + 1s), changed);
    }

    // After a run an event is left out only when it is late news of the run's own write.
    void after_a_run_data()
    {
        QTest::addColumn<QString>("side");
        QTest::addColumn<QStringList>("during");
        QTest::addColumn<bool>("edit");
        QTest::addColumn<int>("later_ms");
        QTest::addColumn<bool>("echo");

        const QStringList seen{"a.txt"};
        // 1 s after the end lies within the filter's 2 s grace; the 3000 ms below lies past it.
        const int soon = 1000;
        QTest::addRow("here: the file as the run left it")
            << "here" << seen << false << soon << true;
        QTest::addRow("here: edited right after the run")
            << "here" << seen << true << soon << false;
        QTest::addRow("here: after the grace") << "here" << seen << false << 3000 << false;
        // The path is in the plan and the file holds the run's version, yet with no event during
        // the run the late one counts as a change.
        QTest::addRow("here: nothing of the run's write seen")
            << "here" << QStringList() << false << soon << false;
        QTest::addRow("box: every event counts") << "box" << seen << false << soon << false;
    }
    void after_a_run()
    {
        QFETCH(QString, side);
        QFETCH(QStringList, during);
        QFETCH(bool, edit);
        QFETCH(int, later_ms);
        QFETCH(bool, echo);
        Run run(side, {"a.txt"});
        // Written before see(), which then leaves the file alone, so that the row without events
        // has the file too.
        QVERIFY(write_file(run.root.filePath("a.txt"), "the run's version"));
        QVERIFY(run.see(during));
        const auto end = run.start + 1s;
        QVERIFY(run.filter.end_run(end).isEmpty());
        // The edit comes after end_run(), so only the late event can bring it to light.
        if (edit)
            QVERIFY(write_file(run.root.filePath("a.txt"), "the user's longer version"));
        QCOMPARE(
            run.filter.is_echo(run.event_side, "a.txt", end + std::chrono::milliseconds(later_ms)),
            echo);
    }

    // Without a run every event is a change; a new run forgets what the last one wrote.
    void outside_runs()
    {
        QTemporaryDir root;
        QRLEchoFilter filter(root.path(), 2s);
        QVERIFY(!filter.is_echo(Side::Box, ".unison.a.1.unison.tmp"));
        QVERIFY(filter.end_run(QRLEchoFilter::Clock::now()).isEmpty());
        filter.begin_run();
        filter.add_written(Side::Box, {"a.txt"});
        QVERIFY(filter.is_echo(Side::Box, "a.txt"));
        QVERIFY(filter.end_run(QRLEchoFilter::Clock::now()).isEmpty());
        filter.begin_run();
        // Still true, as events during a run are all left out. But a.txt was not added to this
        // run, so end_run() now lists it, which shows that the earlier plan is gone.
        QVERIFY(filter.is_echo(Side::Box, "a.txt"));
        QVERIFY(!filter.end_run(QRLEchoFilter::Clock::now()).isEmpty());
    }
};

QRL_TEST_MAIN(TestEchoFilter)
#include "tst_QRLEchoFilter.moc"
