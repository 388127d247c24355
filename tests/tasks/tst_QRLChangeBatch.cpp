// When batches of file changes are reported: a lone save soon after it settles, a burst at most
// once per latency, and never two reports closer than the latency.
#include "QRLChangeBatch.h"
#include "QRLTestMain.h"

#include <QTest>

namespace {

using Clock = QRLChangeBatch::Clock;
using std::chrono::milliseconds;

// Replays changes at the given times (ms) and returns the times of the reports, looking every
// millisecond as a watcher woken by its timer would.
QList<int> reports_for(const QList<int> &changes)
{
    QRLChangeBatch batch(milliseconds(1000), milliseconds(100));
    const Clock::time_point start{};
    QList<int> reports;
    const int end = (changes.isEmpty() ? 0 : changes.last()) + 5000;
    for (int t = 0, next = 0; t <= end; ++t) {
        while (next < changes.size() && changes.at(next) == t) {
            batch.note_change(start + milliseconds(t));
            ++next;
        }
        if (batch.take_due(start + milliseconds(t)))
            reports << t;
    }
    return reports;
}

QList<int> every(int step, int from, int to)
{
    QList<int> times;
    for (int t = from; t <= to; t += step)
        times << t;
    return times;
}

} // namespace

class TestChangeBatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reports_data()
    {
        QTest::addColumn<QList<int>>("changes");
        QTest::addColumn<QList<int>>("reports");
        QTest::addRow("nothing") << QList<int>{} << QList<int>{};
        QTest::addRow("a lone save") << QList<int>{0} << QList<int>{100};
        QTest::addRow("an editor's write, rename and chmod")
            << QList<int>{0, 5, 20} << QList<int>{120};
        QTest::addRow("a second save soon after waits out the latency")
            << QList<int>{0, 300} << QList<int>{100, 1100};
        QTest::addRow("a save after a quiet spell") << QList<int>{0, 2000} << QList<int>{100, 2100};
        // The change at 1000 ms goes with the first report; the next batch starts at 1050.
        QTest::addRow("a burst: once per latency, the rest a latency after the last report")
            << every(50, 0, 2500) << QList<int>{1000, 2050, 3050};
    }
    void reports()
    {
        QFETCH(QList<int>, changes);
        QFETCH(QList<int>, reports);
        QCOMPARE(reports_for(changes), reports);
    }
};

QRL_TEST_MAIN(TestChangeBatch)
#include "tst_QRLChangeBatch.moc"
