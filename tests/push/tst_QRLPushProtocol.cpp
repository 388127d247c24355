// The pure rules of the push protocol: reaction to close codes, retry schedule, signature.

#include "QRLPushProtocol.h"
#include "QRLTestMain.h"

#include <QUrlQuery>

using QRLPushProtocol::CloseReaction;
// Lets the enum be stored in a QVariant, which the CloseReaction column of the table below and its
// QFETCH depend on.
Q_DECLARE_METATYPE(QRLPushProtocol::CloseReaction)

class TestQRLPushProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows sit on the edges of three ranges: 4000 to 4099 stops, 4100 to 4199 waits first,
    // 4200 to 4299 reconnects at once. A boundary moved by one fails at least one row.
    void close_reaction_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<CloseReaction>("reaction");
        const auto stop = CloseReaction::stop;
        const auto backoff = CloseReaction::reconnect_after_backoff;
        const auto now = CloseReaction::reconnect_now;
        QTest::addRow("4000 first of no-reconnect") << 4000 << stop;
        QTest::addRow("4001 app unknown") << 4001 << stop;
        QTest::addRow("4009 unauthorized") << 4009 << stop;
        QTest::addRow("4099 last of no-reconnect") << 4099 << stop;
        QTest::addRow("4100 over capacity") << 4100 << backoff;
        QTest::addRow("4199 last of backoff range") << 4199 << backoff;
        QTest::addRow("4200 server restart") << 4200 << now;
        QTest::addRow("4201 pong not received") << 4201 << now;
        QTest::addRow("4299 last of reconnect-now") << 4299 << now;
        // Codes outside the three ranges, 0 included, must fall back to the backoff and not to a
        // stop; 3999 and 4300 lie one step beyond each end.
        QTest::addRow("1000 normal") << 1000 << backoff;
        QTest::addRow("1006 abnormal") << 1006 << backoff;
        QTest::addRow("3999 below the range") << 3999 << backoff;
        QTest::addRow("4300 above the ranges") << 4300 << backoff;
        QTest::addRow("0 none") << 0 << backoff;
    }

    void close_reaction()
    {
        QFETCH(int, code);
        QFETCH(CloseReaction, reaction);
        QCOMPARE(QRLPushProtocol::close_reaction(code), reaction);
    }

    void backoff_doubles_up_to_the_cap()
    {
        QList<int> waits;
        int wait = 0;
        // Each result is fed back as the previous wait. The starting 0 stands for no wait yet and
        // gives the initial 1000; later 32000 would double to 64000 and is held at 60000, where it
        // stays.
        for (int i = 0; i < 9; ++i)
            waits << (wait = QRLPushProtocol::next_backoff_ms(wait, 1000, 60000));
        QCOMPARE(waits, (QList<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
        // A cap near the top of int does not overflow into a negative wait.
        QCOMPARE(QRLPushProtocol::next_backoff_ms(2000000000, 1000, 2100000000), 2100000000);
    }

    // One fixed case for all three inputs: a change in how they are joined, or in the lower-case
    // hexadecimal form of the result, alters the 64 digits compared here.
    void signature_matches_the_published_vector()
    {
        QCOMPARE(
            QRLPushProtocol::signature(QStringLiteral("7ad3773142a6692b25b8"),
                                       QStringLiteral("1234.1234"),
                                       QStringLiteral("private-foobar")),
            QStringLiteral("58df8b0c36d6982b82c3ecf6b4662e34fe8c25bba48f5369f135bf843651c3a4"));
    }

    void socket_url_names_key_and_protocol()
    {
        const QUrl url = QRLPushProtocol::socket_url(QStringLiteral("ws://127.0.0.1:8978/"),
                                                     QStringLiteral("abc"), QStringLiteral("1.2"));
        // The base address ends in a slash, yet just one slash may stand before "app". The query
        // is removed here and checked item by item below, so the order of its items does not
        // matter.
        QCOMPARE(url.toString(QUrl::RemoveQuery), QStringLiteral("ws://127.0.0.1:8978/app/abc"));
        const QUrlQuery query(url);
        QCOMPARE(query.queryItemValue(QStringLiteral("protocol")), QStringLiteral("7"));
        QCOMPARE(query.queryItemValue(QStringLiteral("version")), QStringLiteral("1.2"));
        QVERIFY(!query.queryItemValue(QStringLiteral("client")).isEmpty());
    }
};

QRL_TEST_MAIN(TestQRLPushProtocol)
#include "tst_QRLPushProtocol.moc"
