/*
 * Qt Test runs parse, reachable_addresses and rules once per row filled in by the slot of the same
 * name ending in _data; the last two slots drive a detection object by hand. Snapshots, given as
 * socket lists or built from steps, go to feed together with the user's id and a made-up time, so
 * the tests neither sleep nor read a clock. Each returned list of changes is compared whole, which
 * makes order and unexpected extras count. A detection object keeps state from call to call, so
 * the steps of a case only make sense in sequence.
 */
#include "QRLListeningSockets.h"
#include "QRLPortDetection.h"
#include "QRLTestMain.h"

#include <QTest>

// Which of a box's listening ports are followed: the socket tables as the box prints them, and
// the detection rules replayed as snapshots at given times.

using namespace std::chrono_literals;
using Socket = QRLListeningSockets::Socket;
using Change = QRLPortDetection::Change;

namespace {

constexpr qint64 USER = 1000;

// A snapshot step: the ports the user's programs listen on (on 127.0.0.1), those of root, the
// time since the start, and the changes expected.
struct Step
{
    QList<int> user_ports;
    QList<int> root_ports;
    std::chrono::milliseconds at;
    QList<Change> expected;
};

// Every user socket gets the same last value, 1, and every root socket 2, so the replayed rules
// must tell sockets apart by port and owner alone.
QList<Socket> sockets(const Step &step)
{
    QList<Socket> list;
    for (int port : step.user_ports)
        list.append({QStringLiteral("127.0.0.1"), port, USER, 1});
    for (int port : step.root_ports)
        list.append({QStringLiteral("0.0.0.0"), port, 0, 2});
    return list;
}

Change opened(int port)
{
    return {Change::Opened, port};
}
Change closed(int port)
{
    return {Change::Closed, port};
}

} // namespace

// The macro specialises a Qt template and so stands at global scope, outside the unnamed
// namespace; it lets addColumn and QFETCH carry a list of steps.
Q_DECLARE_METATYPE(QList<Step>)

class TestPortDetection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<Socket>>("expected");
        const QString header = QStringLiteral(
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
            "timeout inode\n");
        QTest::addRow("IPv4 listening and established")
            << header +
                   "   0: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  "
                   "1000        0 4242 1 0000000000000000 100 0 0 10 0\n"
                   "   1: 0100007F:0BB8 0100007F:D2DA 01 00000000:00000000 00:00000000 00000000  "
                   "1000        0 4243 1 0000000000000000 20 4 30 10 -1\n"
                   "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000  "
                   "   0        0 17 1 0000000000000000 100 0 0 10 0\n"
            << QList<Socket>{{"127.0.0.1", 3000, 1000, 4242}, {"0.0.0.0", 22, 0, 17}};
        // An IPv6 address is printed as four 32-bit words, each byte-swapped, so the final
        // 01000000 reads as 00000001 and gives ::1. Port 1F90 is 8080.
        QTest::addRow("IPv6 loopback and any")
            << header + "   0: 00000000000000000000000001000000:1F90 "
                        "00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
                        "00000000  1000        0 99 1 0000000000000000 100 0 0 10 0\n"
                        "   1: 00000000000000000000000000000000:0016 "
                        "00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
                        "00000000     0        0 18 1 0000000000000000 100 0 0 10 0\n"
            << QList<Socket>{{"::1", 8080, 1000, 99}, {"::", 22, 0, 18}};
        // The last line has a valid address and a listening state but ends before the uid and
        // inode, so it must yield no socket rather than one with a made-up owner.
        QTest::addRow("garbage and a cut line")
            << QStringLiteral("@@\nno such file\n   0: 0100007F:0BB8 00000000:0000 0A 000\n")
            << QList<Socket>{};
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QList<Socket>, expected);
        QCOMPARE(QRLListeningSockets::parse(text), expected);
    }

    void reachable_addresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("reachable");
        QTest::addRow("127.0.0.1") << "127.0.0.1" << true;
        QTest::addRow("::1") << "::1" << true;
        QTest::addRow("any IPv4") << "0.0.0.0" << true;
        QTest::addRow("any IPv6") << "::" << true;
        QTest::addRow("mapped loopback") << "::ffff:127.0.0.1" << true;
        QTest::addRow("a network address") << "10.0.2.15" << false;
    }
    void reachable_addresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, reachable);
        QCOMPARE(QRLListeningSockets::reachable_through_loopback(address), reachable);
    }

    void rules_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QSet<int>>("excluded");
        // The port is first missing at 2000 ms. At 4000 ms only 2 s have passed; at 5000 ms the 3
        // s grace is used up exactly, and that already closes it.
        QTest::addRow("a server opens and closes after the grace")
            << QList<Step>{{{}, {}, 0ms, {}},
                           {{3000}, {}, 1000ms, {opened(3000)}},
                           {{}, {}, 2000ms, {}},
                           {{}, {}, 4000ms, {}},
                           {{}, {}, 5000ms, {closed(3000)}}}
            << QSet<int>{};
        // The gaps last 1 s and 2.5 s. Each is under the 3 s grace though their sum is not, so
        // absences must not add up.
        QTest::addRow("a restart within the grace keeps the forward")
            << QList<Step>{{{}, {}, 0ms, {}},    {{3000}, {}, 1000ms, {opened(3000)}},
                           {{}, {}, 2000ms, {}}, {{3000}, {}, 3000ms, {}},
                           {{}, {}, 4000ms, {}}, {{3000}, {}, 6500ms, {}}}
            << QSet<int>{};
        QTest::addRow("root's and port 22 never")
            << QList<Step>{{{}, {}, 0ms, {}}, {{22}, {2222, 5432}, 1000ms, {}}} << QSet<int>{};
        // Port 6000 is in the first snapshot and is not reported. Being absent once, at 2000 ms,
        // is enough to make it new at 3000 ms; the grace plays no part, as it was never open.
        QTest::addRow("what listened before watching is the system's until it closes")
            << QList<Step>{{{6000}, {}, 0ms, {}},
                           {{6000, 3000}, {}, 1000ms, {opened(3000)}},
                           {{3000}, {}, 2000ms, {}},
                           {{3000, 6000}, {}, 3000ms, {opened(6000)}}}
            << QSet<int>{};
        QTest::addRow("ignored ports never")
            << QList<Step>{{{}, {}, 0ms, {}}, {{3000, 9229}, {}, 1000ms, {opened(3000)}}}
            << QSet<int>{9229};
        // Each port has its own grace: 3000 is missing from 2000 ms and closes at 5000 ms, 8080 is
        // missing from 5000 ms and closes at 8000 ms.
        QTest::addRow("several at once, in port order")
            << QList<Step>{{{}, {}, 0ms, {}},
                           {{8080, 3000}, {}, 1000ms, {opened(3000), opened(8080)}},
                           {{8080}, {}, 2000ms, {}},
                           {{}, {}, 5000ms, {closed(3000)}},
                           {{}, {}, 8000ms, {closed(8080)}}}
            << QSet<int>{};
    }
    void rules()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(QSet<int>, excluded);
        QRLPortDetection detection(3000ms);
        detection.set_excluded(excluded);
        const QRLPortDetection::Clock::time_point start{};
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const Step &step = steps.at(i);
            const QList<Change> changes = detection.feed(sockets(step), USER, start + step.at);
            // QVERIFY2 leaves the slot at the first mismatch, so later steps are not judged on a
            // state that has already diverged. The step number in the message counts from zero.
            QVERIFY2(changes == step.expected, qPrintable(QStringLiteral("step %1").arg(i)));
        }
    }

    // After a reconnect the new session's first look is a baseline again, but a port the user's
    // program held before is forwarded again at once: the forward comes back by itself.
    void a_reconnect_brings_known_ports_back()
    {
        QRLPortDetection detection(3000ms);
        const QRLPortDetection::Clock::time_point start{};
        // This empty first snapshot is the baseline; without it port 3000 would itself be taken as
        // listening beforehand and not be opened.
        detection.feed({}, USER, start);
        QCOMPARE(detection.feed({{"127.0.0.1", 3000, USER, 1}}, USER, start + 1s),
                 QList<Change>{opened(3000)});
        QCOMPARE(detection.close_all(), QList<Change>{closed(3000)});
        detection.session_started();
        // Both ports are in the new session's first snapshot, but only 3000 was open earlier, so
        // 4000 stays unreported as part of the baseline.
        QCOMPARE(detection.feed({{"127.0.0.1", 3000, USER, 1}, {"127.0.0.1", 4000, USER, 2}}, USER,
                                start + 10s),
                 QList<Change>{opened(3000)});
    }

    // Stop Forwarding: closed now, and not opened again until the program ends and one listens
    // anew; excluding an open port (Always Ignore) closes it at once.
    void dismissed_and_newly_ignored_ports()
    {
        QRLPortDetection detection(3000ms);
        const QRLPortDetection::Clock::time_point start{};
        const QList<Socket> both{{"127.0.0.1", 3000, USER, 1}, {"127.0.0.1", 4000, USER, 2}};
        detection.feed({}, USER, start);
        // The expected list needs its own parentheses, because the preprocessor would otherwise
        // split the macro's arguments at the comma inside the braces.
        QCOMPARE(detection.feed(both, USER, start + 1s),
                 (QList<Change>{opened(3000), opened(4000)}));
        QCOMPARE(detection.dismiss(3000), QList<Change>{closed(3000)});
        QCOMPARE(detection.feed(both, USER, start + 2s), QList<Change>{});
        // Port 3000 is missing here for a single snapshot, which ends its dismissal, so it opens
        // again 1 s later without waiting for the grace.
        QCOMPARE(detection.feed({both.at(1)}, USER, start + 3s), QList<Change>{});
        QCOMPARE(detection.feed(both, USER, start + 4s), QList<Change>{opened(3000)});
        detection.set_excluded({4000});
        // The close is handed out by expire, with no new snapshot and no grace, although 4000 was
        // still listening in the last one.
        QCOMPARE(detection.expire(start + 5s), QList<Change>{closed(4000)});
        QCOMPARE(detection.open_ports(), QList<int>{3000});
    }
};

QRL_TEST_MAIN(TestPortDetection)
#include "tst_QRLPortDetection.moc"
