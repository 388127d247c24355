// The push protocol client against the dev service's push server: subscription signed by the
// service, events handed on, reconnection after a drop and after lost pongs, and the refusals
// that must end in `failed` without a storm of retries.

#include "QRLDevService.h"
#include "QRLPushConnection.h"
#include "QRLPushProtocol.h"
#include "QRLTestMain.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>

namespace {

// Each test drives one QRLPushConnection against a local server, either the shared QRLDevService
// or a QWebSocketServer of the test's own, and judges it by its state, by what a RecordingBridge
// was told and by the service's request log. initTestCase starts the service once and derives the
// token and channel from it. init empties the request log and makes a new bridge before each test
// and data row, so counts start at zero. cleanup destroys the connection before it restores the
// ping handling and searches the log for the token. Waiting goes through QTRY macros, which keep
// the event loop running, for at most this long each.
constexpr int wait_ms = 15000;

// Records what the connection reports.
class RecordingBridge : public QRLPusher::Bridge
{
public:
    // The tests look for wording such as "retrying in" and "no pong" in these lines, so a change
    // to the connection's log texts can break them.
    void log(const QString &message) override
    {
        logs << message;
        Bridge::log(message);
    }
    void post_notification(const QString &name, const QString &message) override
    {
        // A token refusal is only counted and its message dropped. Messages named qrl:pusher are
        // the state changes, and any other name lands in events, so an unexpected notification
        // upsets the tests' exact event counts.
        if (name == QLatin1String("qrl:token_refused"))
            ++token_refusals;
        else
            (name == QLatin1String("qrl:pusher") ? states : events) << message;
        Bridge::post_notification(name, message);
    }
    int logs_containing(const QString &text) const
    {
        // Counts lines, not occurrences, and respects case. An empty text would match every line,
        // so callers have to leave the check out in that case.
        return int(std::count_if(logs.cbegin(), logs.cend(),
                                 [&](const QString &line) { return line.contains(text); }));
    }
    // Oldest first. Several tests clear states once connected, so that the list then shows only
    // what their disturbance caused.
    QStringList logs, states, events;
    int token_refusals = 0;
};

QRLPushTiming fast_timing()
{
    // Only the backoff is set; the other fields keep their defaults, so tests about pongs or
    // stability set those themselves. Doubling from 20 up to the cap of 200 gives waits of 20, 40,
    // 80, 160, 200, 200 ms.
    QRLPushTiming timing;
    timing.backoff_initial = std::chrono::milliseconds(20);
    timing.backoff_max = std::chrono::milliseconds(200);
    return timing;
}

} // namespace

class TestQRLPushConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A failed check in initTestCase keeps Qt Test from running the tests at all, so they may
        // rely on a started service, a token and a channel.
        QVERIFY2(service.start(), qPrintable(service.error()));
        token = service.access_token();
        QVERIFY(!token.isEmpty());
        // A missing or non-numeric id turns into 0 here, which the check below catches before a
        // wrong channel name is built from it.
        const qint64 user_id =
            service.api("GET", "/user", token).json["user"].toObject()["id"].toInteger();
        QVERIFY(user_id > 0);
        channel = QStringLiteral("private-user-%1").arg(user_id);
    }

    void init()
    {
        // The service outlives the single test, so without this the signature requests of earlier
        // tests would be counted too.
        QVERIFY(service.clear_request_log());
        bridge = std::make_shared<RecordingBridge>();
    }

    void cleanup()
    {
        // Goes first, so that no live connection reacts to the service being reset or adds lines
        // while the log is searched.
        connection.reset();
        // Needed here because a failed check returns from a test early, and because
        // a_stable_connection_resets_the_backoff leaves the pings ignored.
        QVERIFY(service.set_push_ignores_pings(false));
        for (const QString &line : std::as_const(bridge->logs))
            QVERIFY2(!line.contains(token), "the access token reached the log");
    }

    void subscribes_and_hands_on_box_updates()
    {
        open(fast_timing());
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), QStringLiteral("connected"), wait_ms);
        QCOMPARE(bridge->states, (QStringList{"connecting", "connected"}));
        // A failed signature keeps the connection from reaching "connected", so by now the request
        // must be in the log.
        const QJsonArray auth = requests_to("/pusher/auth");
        QCOMPARE(auth.size(), 1);
        // QStringList::contains compares whole entries, so a channel ending in 12 does not pass
        // for one ending in 1.
        QVERIFY(form_of(auth[0]).contains("channel_name=" + channel));

        QVERIFY(service.set_box_state(2, "running"));
        QTRY_COMPARE_WITH_TIMEOUT(bridge->events.size(), 1, wait_ms);
        const QJsonObject box =
            QJsonDocument::fromJson(bridge->events[0].toUtf8())["box"].toObject();
        QCOMPARE(box["id"].toInt(), 2);
        QCOMPARE(box["state"].toString(), QStringLiteral("running"));

        connection->close();
        // No wait stands before this check: close() has to report the state before it returns.
        QCOMPARE(bridge->states.last(), QStringLiteral("disconnected"));
        QVERIFY(!connection->retry_pending());
    }

    void reconnects_and_subscribes_again_after_a_drop()
    {
        open(fast_timing());
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), QStringLiteral("connected"), wait_ms);
        // Leaves only the changes after the drop, so the comparison below would show an
        // "unavailable" in between.
        bridge->states.clear();

        QVERIFY(service.drop_push_connections());
        // 4200: straight back, no backoff wait in between.
        QTRY_COMPARE_WITH_TIMEOUT(bridge->states, (QStringList{"connecting", "connected"}),
                                  wait_ms);
        // One request for each socket: a Pusher signature covers the socket id, so the first one
        // is no use on the new connection.
        QCOMPARE(requests_to("/pusher/auth").size(), 2);
        QVERIFY(service.set_box_state(3, "running"));
        QTRY_COMPARE_WITH_TIMEOUT(bridge->events.size(), 1, wait_ms);
    }

    void reconnects_when_pongs_stop()
    {
        QRLPushTiming timing = fast_timing();
        // With both limits at 100 ms a lost pong shows within a fraction of a second, far inside
        // wait_ms.
        timing.max_activity_timeout = std::chrono::milliseconds(100);
        timing.pong_timeout = std::chrono::milliseconds(100);
        open(timing);
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), QStringLiteral("connected"), wait_ms);
        bridge->states.clear();

        QVERIFY(service.set_push_ignores_pings(true));
        // Looks at the recorded states, not at state(): "unavailable" lasts only for a short
        // backoff and could pass between two polls.
        QTRY_VERIFY_WITH_TIMEOUT(bridge->states.contains("unavailable"), wait_ms);
        // At least one, not exactly one: while pings stay ignored, a new connection can lose its
        // pong as well.
        QVERIFY(bridge->logs_containing("no pong") >= 1);
        QVERIFY(service.set_push_ignores_pings(false));
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), QStringLiteral("connected"), wait_ms);
        QVERIFY(service.set_box_state(1, "stopped"));
        QTRY_COMPARE_WITH_TIMEOUT(bridge->events.size(), 1, wait_ms);
    }

    // Frames no server should send: ignored with a log line, or (too large for a push message)
    // the socket is closed and opened again. Either way the channel goes on carrying updates.
    void malformed_frames_are_survived_data()
    {
        // An empty `logged` means that no log text is checked. `reconnects` says whether the frame
        // costs the socket or is merely skipped.
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<bool>("reconnects");
        QTest::addRow("not JSON") << QByteArray("{\"event\": box_updated") << false
                                  << "not a JSON object" << false;
        QTest::addRow("JSON but no object")
            << QByteArray("[\"box_updated\"]") << false << "not a JSON object" << false;
        QTest::addRow("event of the wrong type")
            << QByteArray(R"({"event":{"x":1},"data":"{}"})") << false << "" << false;
        // The length is given because the data starts with a zero byte, at which a plain C string
        // would end, leaving an empty frame.
        QTest::addRow("binary") << QByteArray("\x00\xff\x10", 3) << true << "binary frame" << false;
        // The filler alone is 307,200 bytes. 1009 is the WebSocket close code for a message that
        // is too big.
        QTest::addRow("larger than a push message")
            << QByteArray(R"({"event":"box_updated","data":")") + QByteArray(300 * 1024, 'x') +
                   QByteArray(R"("})")
            << false << "connection closed (1009" << true;
        QTest::addRow("second handshake without a socket id")
            << QByteArray(R"({"event":"pusher:connection_established","data":"{}"})") << false
            << "refusing a handshake" << true;
    }

    void malformed_frames_are_survived()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, binary);
        QFETCH(QString, logged);
        QFETCH(bool, reconnects);
        // Done before the connection opens, so that this change is not counted as an event and the
        // later "suspended" is a real change.
        QVERIFY(service.set_box_state(2, "stopped"));
        open(fast_timing());
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), QStringLiteral("connected"), wait_ms);
        bridge->states.clear();

        QCOMPARE(service.send_push_frame(frame, binary), 1);
        if (reconnects) {
            // The size check also guards last(), which must not be called on the list just
            // cleared.
            QTRY_VERIFY_WITH_TIMEOUT(bridge->states.size() >= 2 &&
                                         bridge->states.last() == QLatin1String("connected"),
                                     wait_ms);
            QCOMPARE(requests_to("/pusher/auth").size(), 2);
        }
        // Frames arrive in order: once this update is in, the bad frame has been dealt with.
        QVERIFY(service.set_box_state(2, "suspended"));
        QTRY_COMPARE_WITH_TIMEOUT(bridge->events.size(), 1, wait_ms);
        QCOMPARE(QJsonDocument::fromJson(bridge->events[0].toUtf8())["box"]["state"].toString(),
                 QStringLiteral("suspended"));
        // For a skipped frame the empty state list proves more than state() does: the socket never
        // went down, not even briefly.
        QCOMPARE(connection->state(), QStringLiteral("connected"));
        if (!reconnects)
            QCOMPARE(bridge->states, QStringList());
        if (!logged.isEmpty())
            QCOMPARE(bridge->logs_containing(logged), 1);
        // A second update shows that the channel goes on delivering, and puts box 2 back to
        // "stopped".
        QVERIFY(service.set_box_state(2, "stopped"));
        QTRY_COMPARE_WITH_TIMEOUT(bridge->events.size(), 2, wait_ms);
    }

    // Answers that a later try can get past: the channel keeps trying after the backoff.
    void a_failing_signature_request_is_retried_data()
    {
        QTest::addColumn<int>("status");
        QTest::addRow("503 service unavailable") << 503;
        QTest::addRow("429 too many requests") << 429;
        QTest::addRow("404 not routed yet") << 404;
        QTest::addRow("502 from a proxy") << 502;
    }

    void a_failing_signature_request_is_retried()
    {
        QFETCH(int, status);
        // Set before opening, so that it meets the first signature request. The second one gets
        // the real answer, hence two requests in all and four states.
        QVERIFY(service.fail_next_requests(1, status, "/pusher/auth"));
        open(fast_timing());
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), QStringLiteral("connected"), wait_ms);
        QCOMPARE(bridge->states,
                 (QStringList{"connecting", "unavailable", "connecting", "connected"}));
        QCOMPARE(requests_to("/pusher/auth").size(), 2);
        QCOMPARE(bridge->token_refusals, 0);
    }

    // Only 401 says the token itself is refused (and is reported so that the session ends).
    void a_refused_signature_request_fails_once_data()
    {
        QTest::addColumn<bool>("valid_token");
        QTest::addColumn<QString>("user_channel");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("token_refusals");
        // An empty channel stands for the user's own, so here the token is the only thing wrong;
        // in the next row it is the channel.
        QTest::addRow("401 unknown token") << false << QString() << 401 << 1;
        QTest::addRow("403 another user's channel")
            << true << QStringLiteral("private-user-999999") << 403 << 0;
    }

    void a_refused_signature_request_fails_once()
    {
        QFETCH(bool, valid_token);
        QFETCH(QString, user_channel);
        QFETCH(int, status);
        QFETCH(int, token_refusals);
        // Uses make() because open() would pass on the valid token and the user's own channel.
        connection = make(fast_timing());
        connection->open(user_channel.isEmpty() ? channel : user_channel,
                         valid_token ? token : QStringLiteral("not-a-token"));
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), QStringLiteral("failed"), wait_ms);
        QCOMPARE(bridge->states, (QStringList{"connecting", "failed"}));
        QCOMPARE(bridge->logs_containing(QStringLiteral("HTTP %1").arg(status)), 1);
        QVERIFY(!connection->retry_pending());
        // Absence of retries cannot be awaited: give ten backoff periods a chance to show one.
        QTest::qWait(int(10 * fast_timing().backoff_initial.count()));
        QCOMPARE(requests_to("/pusher/auth").size(), 1);
        QCOMPARE(bridge->states.size(), 2);
        QCOMPARE(bridge->token_refusals, token_refusals);
    }

    // The wait before a retry doubles while attempts keep failing; a connection that stayed up
    // for the stable time starts the count again, one that did not keeps doubling.
    void a_stable_connection_resets_the_backoff_data()
    {
        QTest::addColumn<int>("stable_ms");
        QTest::addColumn<QString>("next_wait");
        // After waits of 20, 40 and 80 ms the next is 20 if the count starts again and 160 if it
        // goes on doubling. The uptime of at least 400 ms lies between the two stable times.
        QTest::addRow("stayed up long enough") << 150 << "20";
        QTest::addRow("did not last") << 60000 << "160";
    }

    void a_stable_connection_resets_the_backoff()
    {
        QFETCH(int, stable_ms);
        QFETCH(QString, next_wait);
        QRLPushTiming timing = fast_timing();
        // Far above 160, so the cap has no part in the expected wait.
        timing.backoff_max = std::chrono::milliseconds(5000);
        timing.max_activity_timeout = std::chrono::milliseconds(100);
        timing.pong_timeout = std::chrono::milliseconds(100);
        timing.stable_connection = std::chrono::milliseconds(stable_ms);
        // Three refused signing answers first: waits of 20, 40 and 80 ms.
        QVERIFY(service.fail_next_requests(3, 503, "/pusher/auth"));
        open(timing);
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), QStringLiteral("connected"), wait_ms);
        QCOMPARE(retry_waits(), (QStringList{"20", "40", "80"}));
        // Up, answering pings, for longer than the stable time of the first row.
        QTest::qWait(400);
        // 400 ms is longer than the activity and pong limits together, so being up still means
        // that pings were answered.
        QCOMPARE(connection->state(), QStringLiteral("connected"));

        // Then the server goes silent: the lost pong is a loss that waits before retrying.
        QVERIFY(service.set_push_ignores_pings(true));
        QTRY_COMPARE_WITH_TIMEOUT(retry_waits().size(), 4, wait_ms);
        QCOMPARE(retry_waits().last(), next_wait);
    }

    void a_server_refusal_in_the_4000s_fails()
    {
        // A wrong key: the server answers pusher:error 4001 and closes with 4001.
        QRLPushConnection::Endpoint endpoint = endpoint_for(service.push_host());
        // Only the socket address changes; the signature address stays valid, so the refusal can
        // come from the push server alone.
        endpoint.socket_url = QRLPushProtocol::socket_url(service.push_host(), "no-such-key", "1");
        connection = std::make_unique<QRLPushConnection>(endpoint, fast_timing(), bridge);
        connection->open(channel, token);
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), QStringLiteral("failed"), wait_ms);
        QCOMPARE(bridge->states, (QStringList{"connecting", "failed"}));
        QVERIFY(!connection->retry_pending());
        // The error message and the close can both name the code, so more than one line is
        // allowed.
        QVERIFY(bridge->logs_containing("4001") >= 1);
    }

    // A server that cannot be reached, or that closes every connection before its handshake
    // (also with the 4200s' "reconnect now", which holds only for a connection that was up):
    // each retry waits, doubling, instead of hammering the server.
    void an_unusable_server_is_retried_with_a_doubling_backoff_data()
    {
        QTest::addColumn<int>("close_code"); // 0: nobody listens
        QTest::addRow("nobody listens") << 0;
        QTest::addRow("4200 before the handshake") << 4200;
        QTest::addRow("4299 before the handshake") << 4299;
        QTest::addRow("4100 before the handshake") << 4100;
    }
    void an_unusable_server_is_retried_with_a_doubling_backoff()
    {
        QFETCH(int, close_code);
        QWebSocketServer server(QStringLiteral("closes-at-once"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // Read while the server listens, since a closed server reports port 0.
        const quint16 port = server.serverPort();
        int accepted = 0;
        if (close_code) {
            connect(&server, &QWebSocketServer::newConnection, &server, [&] {
                // Takes all pending sockets, as several may be waiting by the time the signal is
                // handled.
                while (QWebSocket *socket = server.nextPendingConnection()) {
                    ++accepted;
                    // nextPendingConnection leaves ownership to the caller; with the server as
                    // parent, the socket is deleted along with it.
                    socket->setParent(&server);
                    socket->close(QWebSocketProtocol::CloseCode(close_code));
                }
            });
        } else {
            server.close(); // a port nobody listens on
        }
        const QString host = QStringLiteral("ws://127.0.0.1:%1").arg(port);
        connection = std::make_unique<QRLPushConnection>(endpoint_for(host), fast_timing(), bridge);
        connection->open(channel, token);
        // Well within the 20 s connect timeout: the refusal itself starts each retry. A client
        // that comes straight back shows as many more connections than waits.
        QTRY_VERIFY_WITH_TIMEOUT(bridge->logs_containing("retrying in") >= 6 || accepted > 20,
                                 wait_ms);
        // Each connection after the first must have been preceded by a wait: six waits allow seven
        // connections. With nobody listening the count stays 0.
        QVERIFY2(accepted <= bridge->logs_containing("retrying in") + 1,
                 qPrintable(QStringLiteral("%1 connections").arg(accepted)));
        // 160 doubles to 320 and is cut to 200. Only the first six are compared because more may
        // have been logged before the poll noticed.
        QCOMPARE(retry_waits().mid(0, 6), (QStringList{"20", "40", "80", "160", "200", "200"}));
        QCOMPARE(bridge->states.mid(0, 4),
                 (QStringList{"connecting", "unavailable", "connecting", "unavailable"}));
        // Ends the retries while the local server still exists; the member would otherwise live on
        // until cleanup.
        connection.reset();
    }

    void a_handshake_without_activity_timeout_is_refused()
    {
        // A server that leaves activity_timeout out of its handshake.
        QWebSocketServer server(QStringLiteral("bad-handshake"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        int accepted = 0;
        connect(&server, &QWebSocketServer::newConnection, &server, [&] {
            while (QWebSocket *socket = server.nextPendingConnection()) {
                ++accepted;
                socket->setParent(&server);
                // In this protocol `data` is a string that itself holds JSON, hence the double
                // escaping: the inner text is {"socket_id":"1.1"}.
                socket->sendTextMessage("{\"event\":\"pusher:connection_established\","
                                        "\"data\":\"{\\\"socket_id\\\":\\\"1.1\\\"}\"}");
            }
        });
        const QString host = QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort());
        connection = std::make_unique<QRLPushConnection>(endpoint_for(host), fast_timing(), bridge);
        connection->open(channel, token);
        // A second connection shows that the client gave up the first one and came back.
        QTRY_VERIFY_WITH_TIMEOUT(accepted >= 2, wait_ms);
        QVERIFY(bridge->states.contains("unavailable"));
        QVERIFY(!bridge->states.contains("connected"));
        QVERIFY(bridge->logs_containing("activity_timeout") >= 1);
        // The handshake must be turned down before a signature is asked for, even though it does
        // carry a socket id.
        QCOMPARE(requests_to("/pusher/auth").size(), 0);
        connection.reset();
    }

private:
    QRLPushConnection::Endpoint endpoint_for(const QString &push_host) const
    {
        // The given host decides only where the socket goes. Signatures are still requested from
        // the dev service, so its request log also covers tests that run their own server.
        QRLPushConnection::Endpoint endpoint;
        endpoint.socket_url =
            QRLPushProtocol::socket_url(push_host, QRLDevService::push_key, "1.0");
        endpoint.auth_url = QUrl(service.host() + "/pusher/auth");
        endpoint.user_agent = QStringLiteral("QuarloTest/1.0");
        return endpoint;
    }

    std::unique_ptr<QRLPushConnection> make(const QRLPushTiming &timing) const
    {
        // The bridge is shared with the test, so its records can still be read after the
        // connection is gone, as cleanup does.
        return std::make_unique<QRLPushConnection>(endpoint_for(service.push_host()), timing,
                                                   bridge);
    }

    void open(const QRLPushTiming &timing)
    {
        // Assigning destroys any earlier connection, so the fixture holds one at a time.
        connection = make(timing);
        connection->open(channel, token);
    }

    // The waits the connection announced before its retries, in ms, oldest first.
    QStringList retry_waits() const
    {
        QStringList waits;
        // The number is the second word from the end: a line ending in "retrying in 20 ms" gives
        // "20". It stays text, as the tests compare string lists.
        for (const QString &line : std::as_const(bridge->logs))
            if (line.contains("retrying in"))
                waits << line.section(' ', -2, -2);
        return waits;
    }

    QJsonArray requests_to(const QString &path)
    {
        QJsonArray found;
        for (const QJsonValue &entry : service.request_log())
            if (entry["path"].toString() == path)
                found.append(entry);
        return found;
    }

    static QStringList form_of(const QJsonValue &entry)
    {
        // Turns each name and value pair into one entry such as "channel_name=private-user-7", so
        // that a test can look for the pair as a whole.
        QStringList fields;
        for (const QJsonValue &field : entry["form"].toArray())
            fields << field["name"].toString() + '=' + field["value"].toString();
        return fields;
    }

    // Members are destroyed in reverse order, so the connection goes before the bridge and the
    // service it works with.
    QRLDevService service;
    QString token;
    QString channel;
    std::shared_ptr<RecordingBridge> bridge;
    std::unique_ptr<QRLPushConnection> connection;
};

QRL_TEST_MAIN(TestQRLPushConnection)
#include "tst_QRLPushConnection.moc"
