#include "QRLFileSyncReport.h"
#include "QRLTestMain.h"

#include <QFile>
#include <QTest>

namespace {

// unison's output recorded by transcripts/capture.sh.
QString transcript(const QString &name)
{
    QFile file(qEnvironmentVariable("QUARLO_TRANSCRIPTS") + QLatin1Char('/') + name +
               QStringLiteral(".txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The facts a report holds, one "name=value" each, the empty ones left out.
QStringList facts(const QRLFileSyncReport &report)
{
    QStringList out;
    const auto add = [&out](const char *name, const QString &value) {
        if (!value.isEmpty() && value != QLatin1String("0"))
            out << QLatin1String(name) + QLatin1Char('=') + value;
    };
    add("error", report.error().value_or(QString()));
    add("archive_error", report.archive_error() ? QStringLiteral("yes") : QString());
    add("transferred", report.transferred() ? QString::number(*report.transferred()) : QString());
    add("unsynced", report.unsynced() ? QString::number(*report.unsynced()) : QString());
    add("conflicts", report.conflicts().join(QLatin1Char('|')));
    QStringList failures;
    for (const QRLFileSyncReport::Failure &failure : report.failures())
        failures << failure.text();
    add("failures", failures.join(QLatin1Char('|')));
    add("deletions", report.deletions().join(QLatin1Char('|')));
    add("folders", report.folders().join(QLatin1Char('|')));
    add("here", report.written_here().join(QLatin1Char('|')));
    add("to_box", report.written_to_box().join(QLatin1Char('|')));
    add("emptied", report.emptied() ? QStringLiteral("yes") : QString());
    add("planned", QString::number(report.items_planned()));
    add("done", QString::number(report.items_done()));
    add("no_archives", report.no_archives() ? QStringLiteral("yes") : QString());
    const QRLFileSyncReport::Differences found = report.differences();
    if (found.here_only + found.box_only + found.both > 0)
        out << QStringLiteral("differences=%1/%2/%3")
                   .arg(found.here_only)
                   .arg(found.box_only)
                   .arg(found.both);
    return out;
}

// The facts as one text, which a failed comparison shows whole.
QString read_in_chunks(const QStringList &chunks)
{
    QRLFileSyncReport report;
    for (const QString &chunk : chunks)
        report.read(chunk);
    report.finish();
    return facts(report).join(QStringLiteral(", "));
}

} // namespace

class TestFileSyncReport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Recorded runs: the same facts however the output is cut into chunks (a pipe read may end
    // anywhere, in a line or between a carriage return and what follows it).
    void transcripts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("expected");
        QTest::addRow("new files both ways")
            << "new-both-ways" << QStringList{"transferred=2", "here=docs", "to_box=one.txt",
                                              "planned=2",     "done=2",    "no_archives=yes"};
        QTest::addRow("a conflict the box won")
            << "conflict"
            << QStringList{"transferred=1", "conflicts=one.txt", "here=one.txt", "planned=1",
                           "done=1"};
        // Held back by -nodeletion; the details say both were folders.
        QTest::addRow("folders deleted on both sides")
            << "folders-deleted-on-both-sides"
            << QStringList{"unsynced=2", "deletions=big|docs", "folders=big|docs",
                           "differences=1/1/0"};
        // Two here only (a file, a folder), one in the box only, one on both sides. What it
        // skipped is what it was for.
        QTest::addRow("a probe of two full sides")
            << "probe"
            << QStringList{"unsynced=4",
                           "failures=both.txt: would update a file with noupdate or "
                           "noupdatepartial set|box-only.txt: would create a file with "
                           "nocreation or nocreationpartial set|here-only.txt: would create a "
                           "file with nocreation or nocreationpartial set|here-too: would "
                           "create a file with nocreation or nocreationpartial set",
                           "folders=here-too", "no_archives=yes", "differences=2/1/1"};
        QTest::addRow("the box's side emptied") << "box-emptied" << QStringList{"emptied=yes"};
        QTest::addRow("a box that refuses the connection")
            << "lost-connection" << QStringList{"error=Lost connection with the server"};
    }
    void transcripts()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, expected);
        const QString output = transcript(name);
        QVERIFY2(!output.isEmpty(), qPrintable(name));
        QCOMPARE(read_in_chunks({output}), expected.join(QStringLiteral(", ")));
        for (int size : {1, 2, 3, 7, 16, 61}) {
            QStringList chunks;
            for (qsizetype at = 0; at < output.size(); at += size)
                chunks << output.mid(at, size);
            QCOMPARE(read_in_chunks(chunks), expected.join(QStringLiteral(", ")));
        }
    }

    // Lines the recordings do not show: output of both streams meets in one parser, so a plan
    // line may follow progress text on the same line; errors keep the case of what they name.
    void lines_data()
    {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QStringList>("expected");
        QTest::addRow("a conflict after progress text")
            << QStringList{"  / src/view.js\r      \r", "changed  <==== changed    view.js  \n"}
            << QStringList{"conflicts=view.js", "here=view.js", "planned=1"};
        QTest::addRow("a conflict after progress text in one chunk")
            << QStringList{"| docs\r      \rchanged  <==== new file   a/b c.txt  \n"}
            << QStringList{"conflicts=a/b c.txt", "here=a/b c.txt", "planned=1"};
        // Every direction and kind of change names the path it writes, spaces and all; a
        // name that looks like a column's word is still the path.
        QTest::addRow("a plan both ways")
            << QStringList{"deleted  ---->            gone.txt  \n",
                           "props    ---->            bin/run.sh  \n",
                           "         <---- new dir    src/new  \n",
                           "changed  ====> deleted    two  words.md  \n",
                           "         <---- changed    file  \n"}
            << QStringList{"here=src/new|file", "to_box=gone.txt|bin/run.sh|two  words.md",
                           "planned=5"};
        QTest::addRow("an error keeps its case")
            << QStringList{"Fatal error: Cannot Open /home/U/Quarlo/Web/Makefile\n"}
            << QStringList{"error=Cannot Open /home/U/Quarlo/Web/Makefile"};
        QTest::addRow("the first error counts, cut mid-line")
            << QStringList{"Fatal err", "or: lost connection\nerror: second\n"}
            << QStringList{"error=Lost connection"};
        QTest::addRow("an archive error")
            << QStringList{"Fatal error: Internal error: on-disk archives are not identical\n"}
            << QStringList{"error=Internal error: on-disk archives are not identical",
                           "archive_error=yes"};
        QTest::addRow("a failure's cause on the next line")
            << QStringList{" 99%  00:00 ETA\r Failed [big.bin]: Error in copying:\n",
                           "No space left on device\n"}
            << QStringList{"failures=big.bin: No space left on device"};
        QTest::addRow("the summary split off")
            << QStringList{"Synchronization complete at 09:00:01  (1,2", "34 items transferred, 2 "
                                                                         "skipped, 1 failed)\n"}
            << QStringList{"transferred=1234", "unsynced=3"};
    }
    void lines()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QStringList, expected);
        QCOMPARE(read_in_chunks(chunks), expected.join(QStringLiteral(", ")));
    }
};

QRL_TEST_MAIN(TestFileSyncReport)
#include "tst_QRLFileSyncReport.moc"
