/*
 * Drives a DevPushServer over real loopback sockets and checks what it sends, to whom, and how it
 * ends connections. Tests of ordinary behaviour talk through PushClient, which decodes and stores
 * the text messages it receives; tests that need exact bytes on the wire use RawClient, which
 * builds and parses WebSocket frames itself. Clients and server make progress while the Qt event
 * loop runs, so a test sends something and then waits for a condition. To show that something did
 * not arrive, a test first waits for a reply to a later request, usually with round_trip(), and
 * then searches the stored messages.
 */
#include "DevPushServer.h"

#include "QRLTestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

const QString key = QStringLiteral("278d425bdf160c739803");
// The expected signature in signature_matches_the_published_test_vector belongs to this secret, so
// changing it breaks that test. The key only appears there as the prefix before the colon.
const QString secret = QStringLiteral("7ada5a610fc98c20e325");
// Upper limit for a single wait. The waits end as soon as their condition holds, so a large value
// only slows down failing tests. It must stay above the one-second timeout and 1.5-second grace
// set in the idle test.
constexpr int wait_ms = 5000;

// A raw WebSocket client that records every message the server sends, decoded.
struct PushClient
{
    QWebSocket socket;
    // In order of arrival and never trimmed by the client, so an index stays valid until a test
    // clears the list itself.
    QList<QJsonObject> messages;
    bool closed = false;

    PushClient()
    {
        // The handlers capture this, so a client must stay at one address for its whole life. That
        // is why connected_client() hands out a unique_ptr and not a value.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            // Text that is not a JSON object is stored as an empty object. It still counts as a
            // message, but no search for a named event matches it.
            messages.append(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
    }

    // Returns at once; the connection is made while the event loop runs. The path is filled in
    // last, so a percent sign in it is not taken for a placeholder.
    void open(quint16 port, const QString &path_and_query)
    {
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path_and_query)));
    }

    // Index of the first message with this event (and channel, when given), or -1.
    int find(const QString &event, const QString &channel = {}) const
    {
        for (int i = 0; i < messages.size(); ++i) {
            // A message without a channel member never equals a given channel. An empty channel
            // argument turns the comparison off, so the event name alone decides.
            if (messages[i].value(QStringLiteral("event")).toString() == event &&
                (channel.isEmpty() || messages[i].value(QStringLiteral("channel")) == channel))
                return i;
        }
        return -1;
    }

    // Messages that arrived earlier count too, so this returns true at once if a matching one is
    // already stored. To wait for a second message of the same kind, clear the list first, as the
    // idle test does.
    bool wait_for(const QString &event, const QString &channel = {})
    {
        return QTest::qWaitFor([&] { return find(event, channel) >= 0; }, wait_ms);
    }

    // The "data" of a message, which the server always sends as a JSON-encoded string.
    QJsonObject data_of(int index) const
    {
        const QJsonValue data = messages.at(index).value(QStringLiteral("data"));
        // Wrapping the value under another name makes later lookups of "code" or "socket_id" come
        // back empty, so a server that sent a plain object would fail the comparisons instead of
        // passing unnoticed. The index must be valid: a -1 from find() has to be ruled out first.
        if (!data.isString())
            return {{QStringLiteral("not-a-string"), data}};
        return QJsonDocument::fromJson(data.toString().toUtf8()).object();
    }

    // Empty until the server has confirmed the connection. Signatures for private channels are
    // made from this id, so it has to be read after connected_client() has returned.
    QString socket_id() const
    {
        const int i = find(QStringLiteral("pusher:connection_established"));
        return i < 0 ? QString() : data_of(i).value(QStringLiteral("socket_id")).toString();
    }

    void send(const QJsonObject &message)
    {
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson()));
    }

    void subscribe(const QString &channel, const QString &auth = {})
    {
        QJsonObject data{{QStringLiteral("channel"), channel}};
        // A null auth leaves the member out altogether, while an empty but non-null string would
        // be sent as an empty auth. The "no auth" rows depend on that difference.
        if (!auth.isNull())
            data.insert(QStringLiteral("auth"), auth);
        send({{QStringLiteral("event"), QStringLiteral("pusher:subscribe")},
              {QStringLiteral("data"), data}});
    }

    // Sends a ping and waits for its pong. The server handles a socket's frames in order, so
    // anything it would have sent for earlier frames has arrived once the pong is here.
    bool round_trip()
    {
        // Without the count, a pong left from an earlier call would satisfy the wait at once. With
        // 3 messages stored and the last one a pong, the wait needs a fourth. Only the newest
        // message is looked at, so the pong must be the last one in the list when the condition is
        // checked.
        const int before = int(messages.size());
        send({{QStringLiteral("event"), QStringLiteral("pusher:ping")},
              {QStringLiteral("data"), QJsonObject()}});
        return QTest::qWaitFor(
            [&] {
                return messages.size() > before && messages.last().value(QStringLiteral("event")) ==
                                                       QStringLiteral("pusher:pong");
            },
            wait_ms);
    }
};

// A bare TCP client that does the upgrade by hand and sends hand-made frames, to see what the
// server does with frames a WebSocket library never sends.
struct RawClient
{
    struct Frame
    {
        int opcode = 0;
        QByteArray payload;
    };

    QTcpSocket socket;
    // After upgrade() this holds only WebSocket frames, starting at a frame boundary. frames()
    // parses from the first byte, so nothing else may remove bytes from the front.
    QByteArray received;

    RawClient()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
    }

    // Connects and upgrades; true once the server has switched protocols.
    bool upgrade(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        // Written without waiting for the connection: QTcpSocket buffers the request and sends it
        // once connected. Only the 101 status of the reply is checked, not its accept header, so a
        // fixed key will do.
        socket.write("GET /app/" + key.toLatin1() +
                     "?protocol=7 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
        if (!QTest::qWaitFor([&] { return received.contains("\r\n\r\n"); }, wait_ms))
            return false;
        // The 4 skips the blank line that ends the HTTP header. The server's first frame may
        // arrive in the same read, so just the header is removed and whatever follows stays for
        // frames().
        const qsizetype end = received.indexOf("\r\n\r\n") + 4;
        const bool switched = received.startsWith("HTTP/1.1 101");
        received.remove(0, end);
        return switched;
    }

    // A single-frame message with the given opcode, masked as a client must unless told not to.
    static QByteArray frame(int opcode, const QByteArray &payload, bool masked = true)
    {
        QByteArray bytes;
        // The high bit marks the final fragment, so text, opcode 0x1, starts with 0x81 and close,
        // opcode 0x8, with 0x88.
        bytes += char(0x80 | opcode);
        // The high bit says that a mask follows and the low seven bits hold the length. A masked
        // payload of 33 bytes gives 0x80 | 33 = 0xA1. The limit is 125 bytes, because 126 and 127
        // announce a longer length field that is not written here.
        bytes += char((masked ? 0x80 : 0) | payload.size()); // short payloads only
        const QByteArray mask("\x37\xfa\x21\x3d", 4);
        if (!masked)
            return bytes + payload;
        bytes += mask;
        // The four mask bytes repeat over the payload, so byte 5 is combined with mask byte 1. The
        // receiver restores the text by applying the same XOR again.
        for (qsizetype i = 0; i < payload.size(); ++i)
            bytes += char(payload[i] ^ mask[i % 4]);
        return bytes;
    }
    static QByteArray close_frame(int code, bool masked = true)
    {
        // A close payload starts with the code in two bytes, high byte first: 1000 is 0x03E8 and
        // becomes 0x03, 0xE8. No reason text is added.
        QByteArray payload;
        payload += char(code >> 8);
        payload += char(code & 0xff);
        return frame(0x8, payload, masked);
    }

    // The server's frames received so far (never masked).
    QList<Frame> frames() const
    {
        // Parses the whole buffer afresh on each call and consumes nothing, so conditions that are
        // polled can call it repeatedly and see earlier frames as well as new ones.
        QList<Frame> result;
        // Read as unsigned because a plain char may be signed, and bytes from 0x80 up would then
        // turn negative in the length arithmetic.
        const auto *bytes = reinterpret_cast<const uchar *>(received.constData());
        qsizetype pos = 0;
        while (received.size() - pos >= 2) {
            qsizetype header = 2;
            // Lengths up to 125 stand here directly. The value 126 means that the next two bytes
            // hold the length, high byte first, so 0x01 0x2C stands for 300 and the payload starts
            // at offset 4 instead of 2.
            quint64 length = bytes[pos + 1] & 0x7f;
            if (length == 126) {
                header = 4;
                length = received.size() - pos < 4 ? ~0ULL : (bytes[pos + 2] << 8) | bytes[pos + 3];
            } else if (length == 127) {
                return result; // never this large here
            }
            if (quint64(received.size() - pos - header) < length)
                break;
            // The mask 0x0f drops the final-fragment bit, so 0x81 is stored as opcode 1. The
            // payload is copied, and the result stays usable when more data arrives.
            result.append({bytes[pos] & 0x0f, received.mid(pos + header, qsizetype(length))});
            pos += header + qsizetype(length);
        }
        return result;
    }

    // The server's close frame, if one has arrived.
    std::optional<Frame> close() const
    {
        for (const Frame &f : frames()) {
            if (f.opcode == 0x8)
                return f;
        }
        return std::nullopt;
    }

    // Searches the raw JSON text without decoding it, so the part should hold no quotes: inside
    // the string-encoded "data" they are escaped.
    bool has_text(const QByteArray &part) const
    {
        // Kept in a variable because both iterators must come from the same list; calling frames()
        // twice would give iterators into two different lists.
        const auto all = frames();
        return std::any_of(all.cbegin(), all.cend(), [&](const Frame &f) {
            return f.opcode == 0x1 && f.payload.contains(part);
        });
    }
};

} // namespace

// Qt Test runs init() and cleanup() around each test function, and around each row when a function
// has a matching _data function. Every row therefore starts with a new server that has no
// connections and default settings.
class tst_DevPushServer : public QObject
{
    Q_OBJECT

private:
    // Clients and signal spies are locals of the tests, so they are gone before cleanup() destroys
    // the server they refer to.
    std::unique_ptr<DevPushServer> server;

    // Returns null if the confirmation does not arrive in time, so callers check the pointer
    // before using it. On success the socket id is already known.
    std::unique_ptr<PushClient> connected_client()
    {
        auto client = std::make_unique<PushClient>();
        client->open(server->port(),
                     QStringLiteral("/app/%1?protocol=7&client=qt&version=1.0").arg(key));
        if (!client->wait_for(QStringLiteral("pusher:connection_established")))
            return nullptr;
        return client;
    }

private Q_SLOTS:
    void init()
    {
        server = std::make_unique<DevPushServer>(key, secret);
        // Port 0 lets the system pick a free port, so the tests do not depend on a fixed one being
        // available. Clients have to ask port() for the number.
        QVERIFY(server->listen(QHostAddress::LocalHost, 0));
        QVERIFY(server->port() != 0);
    }
    void cleanup() { server.reset(); }

    // Other tests get their valid signatures from auth_for() on the same server that checks them,
    // so a mistake shared by signing and checking would pass there. The fixed value here ties the
    // algorithm to an outside result.
    void signature_matches_the_published_test_vector()
    {
        QCOMPARE(
            DevPushServer::sign(secret, QStringLiteral("1234.1234"),
                                QStringLiteral("private-foobar")),
            QStringLiteral("58df8b0c36d6982b82c3ecf6b4662e34fe8c25bba48f5369f135bf843651c3a4"));
        QCOMPARE(server->auth_for(QStringLiteral("1234.1234"), QStringLiteral("private-foobar")),
                 key + QStringLiteral(
                           ":58df8b0c36d6982b82c3ecf6b4662e34fe8c25bba48f5369f135bf843651c3a4"));
    }

    // Each refused row has just one thing wrong, so the code can be traced to it. The wrong-key
    // rows, for example, still ask for protocol 7.
    void handshake_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("refusal"); // 0 = accepted
        QTest::addRow("accepted")
            << QStringLiteral("/app/%1?protocol=7&client=js&version=8").arg(key) << 0;
        QTest::addRow("wrong key") << QStringLiteral("/app/0000?protocol=7") << 4001;
        QTest::addRow("no key") << QStringLiteral("/app/?protocol=7") << 4001;
        QTest::addRow("wrong path") << QStringLiteral("/socket?protocol=7") << 4005;
        QTest::addRow("old protocol") << QStringLiteral("/app/%1?protocol=6").arg(key) << 4007;
        QTest::addRow("no protocol") << QStringLiteral("/app/%1").arg(key) << 4008;
        QTest::addRow("garbled protocol")
            << QStringLiteral("/app/%1?protocol=seven").arg(key) << 4006;
    }
    void handshake()
    {
        QFETCH(QString, path);
        QFETCH(int, refusal);
        PushClient client;
        client.open(server->port(), path);
        if (refusal == 0) {
            QVERIFY(client.wait_for(QStringLiteral("pusher:connection_established")));
            const QJsonObject data = client.data_of(0);
            // The id must be two decimal numbers joined by a dot, such as 1234.1234, and nothing
            // else.
            QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d+$"))
                         .match(data.value(QStringLiteral("socket_id")).toString())
                         .hasMatch(),
                     qPrintable(client.socket_id()));
            // The value in seconds that the server announces by default. After
            // set_activity_timeout() it announces the new one, as the idle test checks.
            QCOMPARE(data.value(QStringLiteral("activity_timeout")).toInt(), 120);
            QCOMPARE(server->connection_count(), 1);
            QVERIFY(client.round_trip());
            QVERIFY(!client.closed);
            return;
        }
        // A refused client still completes the WebSocket upgrade, because it has to receive an
        // error message before the close. Both carry the same code: with a wrong key, 4001 is in
        // the message and is also the close code.
        QVERIFY(client.wait_for(QStringLiteral("pusher:error")));
        QCOMPARE(client.data_of(0).value(QStringLiteral("code")).toInt(), refusal);
        QTRY_VERIFY_WITH_TIMEOUT(client.closed, wait_ms);
        QCOMPARE(int(client.socket.closeCode()), refusal);
        QCOMPARE(client.find(QStringLiteral("pusher:connection_established")), -1);
        QCOMPARE(server->connection_count(), 0);
    }

    void socket_ids_differ_between_connections()
    {
        auto a = connected_client();
        auto b = connected_client();
        QVERIFY(a && b);
        QVERIFY(a->socket_id() != b->socket_id());
        QCOMPARE(server->connection_count(), 2);
        a->socket.close();
        // The server learns of the close only when its own end handles it, so the count is polled
        // and not compared at once.
        QTRY_COMPARE_WITH_TIMEOUT(server->connection_count(), 1, wait_ms);
    }

    // Each refused row spoils a single part of an otherwise valid request: the secret, the
    // channel, the socket id, the key or the letter case. A check that skipped one part would let
    // the matching row through.
    void subscribe_data()
    {
        QTest::addColumn<QString>("channel");
        // How the auth text is made from the client's socket id; empty = no auth member.
        QTest::addColumn<QString>("auth_kind");
        QTest::addColumn<bool>("accepted");
        QTest::addRow("public channel") << QStringLiteral("box-news") << QString() << true;
        QTest::addRow("private, signed")
            << QStringLiteral("private-user-12") << QStringLiteral("good") << true;
        QTest::addRow("private, no auth")
            << QStringLiteral("private-user-12") << QString() << false;
        QTest::addRow("private, forged signature")
            << QStringLiteral("private-user-12") << QStringLiteral("forged") << false;
        QTest::addRow("private, signed for another channel")
            << QStringLiteral("private-user-12") << QStringLiteral("other channel") << false;
        QTest::addRow("private, signed for another socket")
            << QStringLiteral("private-user-12") << QStringLiteral("other socket") << false;
        QTest::addRow("private, another app key")
            << QStringLiteral("private-user-12") << QStringLiteral("other key") << false;
        QTest::addRow("private, upper-case hex")
            << QStringLiteral("private-user-12") << QStringLiteral("upper") << false;
    }
    void subscribe()
    {
        QFETCH(QString, channel);
        QFETCH(QString, auth_kind);
        QFETCH(bool, accepted);
        auto client = connected_client();
        QVERIFY(client);
        const QString id = client->socket_id();
        const QString good = server->auth_for(id, channel);
        // Stays null for the rows with an empty kind, and subscribe() then sends no auth member. A
        // good value reads key:signature, and section(u':', 1) takes what follows the first colon.
        // So "other key" keeps the right signature behind a wrong key, and "upper" alters only the
        // case of the hex digits.
        QString auth;
        if (auth_kind == QLatin1String("good"))
            auth = good;
        else if (auth_kind == QLatin1String("forged"))
            auth = key + u':' + DevPushServer::sign(QStringLiteral("not the secret"), id, channel);
        else if (auth_kind == QLatin1String("other channel"))
            auth = server->auth_for(id, QStringLiteral("private-user-13"));
        else if (auth_kind == QLatin1String("other socket"))
            auth = server->auth_for(QStringLiteral("1.2"), channel);
        else if (auth_kind == QLatin1String("other key"))
            auth = QStringLiteral("0000:") + good.section(u':', 1);
        else if (auth_kind == QLatin1String("upper"))
            auth = key + u':' + good.section(u':', 1).toUpper();

        // A spy records only what is emitted after it was made, so it has to exist before the
        // request goes out.
        QSignalSpy refused(server.get(), &DevPushServer::subscription_refused);
        client->subscribe(channel, auth);
        // By the time the pong is here the subscription has been decided, so the checks below can
        // test for a missing confirmation as well as a present one.
        QVERIFY(client->round_trip());
        QCOMPARE(client->find(QStringLiteral("pusher_internal:subscription_succeeded"), channel) >=
                     0,
                 accepted);
        QCOMPARE(server->subscriber_count(channel), accepted ? 1 : 0);
        QCOMPARE(refused.size(), accepted ? 0 : 1);
        if (!accepted) {
            const int error = client->find(QStringLiteral("pusher:error"), channel);
            QVERIFY(error >= 0);
            QCOMPARE(client->data_of(error).value(QStringLiteral("code")).toInt(), 4009);
        }
        // A refusal leaves the connection usable.
        QVERIFY(!client->closed);
        // publish() returns the number of subscribers it sent to, which confirms the outcome a
        // second way: a refused client must not be counted.
        QCOMPARE(server->publish(channel, QStringLiteral("box_updated"), {}), accepted ? 1 : 0);
    }

    void publish_reaches_only_the_channels_subscribers()
    {
        auto mine = connected_client();
        auto other_user = connected_client();
        auto unsubscribed = connected_client();
        QVERIFY(mine && other_user && unsubscribed);
        const QString channel = QStringLiteral("private-user-12");
        mine->subscribe(channel, server->auth_for(mine->socket_id(), channel));
        const QString other_channel = QStringLiteral("private-user-13");
        other_user->subscribe(other_channel,
                              server->auth_for(other_user->socket_id(), other_channel));
        // Both subscriptions must be in place before publishing. An event published earlier would
        // miss its subscriber and the expected count of 1 would fail.
        QVERIFY(mine->wait_for(QStringLiteral("pusher_internal:subscription_succeeded"), channel));
        QVERIFY(other_user->wait_for(QStringLiteral("pusher_internal:subscription_succeeded")));

        const QJsonObject box{{QStringLiteral("id"), 7},
                              {QStringLiteral("name"), QStringLiteral("web")},
                              {QStringLiteral("state"), QStringLiteral("running")},
                              {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                              {QStringLiteral("port"), 22007}};
        QCOMPARE(
            server->publish(channel, QStringLiteral("box_updated"), {{QStringLiteral("box"), box}}),
            1);
        QVERIFY(mine->wait_for(QStringLiteral("box_updated"), channel));
        const int event = mine->find(QStringLiteral("box_updated"));
        // The object passes through two layers of JSON, since "data" is itself an encoded string.
        // Comparing it whole shows that the number, the strings and the nesting survive.
        QCOMPARE(mine->data_of(event).value(QStringLiteral("box")).toObject(), box);
        QVERIFY(other_user->round_trip());
        QVERIFY(unsubscribed->round_trip());
        QCOMPARE(other_user->find(QStringLiteral("box_updated")), -1);
        QCOMPARE(unsubscribed->find(QStringLiteral("box_updated")), -1);

        // After unsubscribing, nothing more arrives.
        mine->send({{QStringLiteral("event"), QStringLiteral("pusher:unsubscribe")},
                    {QStringLiteral("data"), QJsonObject{{QStringLiteral("channel"), channel}}}});
        // Waits until the server has handled the unsubscribe request; without it the count could
        // be read while the client is still subscribed.
        QVERIFY(mine->round_trip());
        QCOMPARE(server->subscriber_count(channel), 0);
        QCOMPARE(server->publish(channel, QStringLiteral("box_updated"), {}), 0);
    }

    void idle_client_is_pinged_then_closed_for_reconnection()
    {
        // Set before the client connects, because the timeout is announced in the confirmation
        // message checked below. Short values keep both waits well within wait_ms.
        server->set_activity_timeout(std::chrono::seconds(1));
        server->set_pong_grace(std::chrono::milliseconds(1500));
        auto client = connected_client();
        QVERIFY(client);
        QCOMPARE(client->data_of(0).value(QStringLiteral("activity_timeout")).toInt(), 1);

        // Answering the server's ping keeps the connection.
        QVERIFY(client->wait_for(QStringLiteral("pusher:ping")));
        // The first ping must go, or the next wait_for() would find it again and return at once
        // without a second ping. The pings are ordinary JSON messages, which PushClient only
        // records, so the pong has to be sent by hand.
        client->messages.clear();
        client->send({{QStringLiteral("event"), QStringLiteral("pusher:pong")},
                      {QStringLiteral("data"), QJsonObject()}});
        // Silence after that: pinged again, then closed with a code that asks to reconnect.
        QVERIFY(client->wait_for(QStringLiteral("pusher:ping")));
        QTRY_VERIFY_WITH_TIMEOUT(client->closed, wait_ms);
        QCOMPARE(int(client->socket.closeCode()), 4201);
        QTRY_COMPARE_WITH_TIMEOUT(server->connection_count(), 0, wait_ms);
    }

    // The rows move from text that does not parse, through JSON of the wrong shape, to well-formed
    // requests the server does not accept. None of them may produce a subscription or cost the
    // client its connection.
    void malformed_frames_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addRow("not JSON") << QStringLiteral("{\"event\":");
        QTest::addRow("array") << QStringLiteral("[1,2]");
        QTest::addRow("no event") << QStringLiteral("{\"data\":{}}");
        QTest::addRow("event not a string") << QStringLiteral("{\"event\":5}");
        QTest::addRow("unknown event") << QStringLiteral("{\"event\":\"pusher:frobnicate\"}");
        QTest::addRow("client event")
            << QStringLiteral("{\"event\":\"client-x\",\"channel\":\"box-news\",\"data\":{}}");
        QTest::addRow("subscribe without data")
            << QStringLiteral("{\"event\":\"pusher:subscribe\"}");
        QTest::addRow("subscribe with garbage data")
            << QStringLiteral("{\"event\":\"pusher:subscribe\",\"data\":\"garbage\"}");
        QTest::addRow("subscribe to a channel that is not a string")
            << QStringLiteral("{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":[1]}}");
        QTest::addRow("subscribe to a bad channel name")
            << QStringLiteral("{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":\"a b/c\"}}");
        QTest::addRow("presence channel") << QStringLiteral(
            "{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":\"presence-x\","
            "\"auth\":\"k:s\",\"channel_data\":\"{}\"}}");
        QTest::addRow("unsubscribe from nothing")
            << QStringLiteral("{\"event\":\"pusher:unsubscribe\",\"data\":{}}");
    }
    void malformed_frames()
    {
        QFETCH(QString, frame);
        auto client = connected_client();
        QVERIFY(client);
        client->socket.sendTextMessage(frame);
        QVERIFY(client->round_trip());
        QVERIFY(!client->closed);
        QCOMPARE(client->find(QStringLiteral("pusher_internal:subscription_succeeded")), -1);
        // The row is recognised by its text: a frame containing "unsubscribe" does not have to be
        // answered with an error. A new row with that word in it would skip these checks as well.
        if (!frame.contains(QLatin1String("unsubscribe"))) {
            const int error = client->find(QStringLiteral("pusher:error"));
            QVERIFY(error >= 0);
            QVERIFY(!client->data_of(error).value(QStringLiteral("message")).toString().isEmpty());
        }
        QCOMPARE(server->connection_count(), 1);
    }

    void binary_and_oversized_frames_do_not_harm_the_server()
    {
        auto binary = connected_client();
        QVERIFY(binary);
        // The length is given because the data starts with a zero byte; built from the literal
        // alone, the array would end there and be empty.
        binary->socket.sendBinaryMessage(QByteArray("\x00\xff\x01", 3));
        QVERIFY(binary->round_trip());
        QVERIFY(binary->find(QStringLiteral("pusher:error")) >= 0);

        auto huge = connected_client();
        QVERIFY(huge);
        // 200 * 1024 is 204800 characters, one byte each in UTF-8. The client must be disconnected
        // for it, but no particular close code is required.
        huge->socket.sendTextMessage(QString(200 * 1024, u'x'));
        QTRY_VERIFY_WITH_TIMEOUT(huge->closed, wait_ms);

        // The server carries on for everyone else and for new clients.
        QVERIFY(binary->round_trip());
        QVERIFY(connected_client());
    }

    void client_that_reads_nothing_is_cut_off()
    {
        // A bare TCP client that completes the handshake, subscribes, then reads nothing more.
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server->port());
        // This blocks without running the event loop. It can succeed before the server has
        // accepted the connection, since the system completes connections to a listening port by
        // itself.
        QVERIFY(client.waitForConnected(wait_ms));
        client.write("GET /app/" + key.toLatin1() +
                     "?protocol=7 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
        QSignalSpy connected(server.get(), &DevPushServer::client_connected);
        QVERIFY(connected.wait(wait_ms));
        const QByteArray subscribe = R"({"event":"pusher:subscribe","data":{"channel":"news"}})";
        QByteArray frame("\x81", 1);
        // Mask bit plus length: the request is 54 bytes long, so this byte is 0x80 | 54 = 0xB6.
        // The text must stay within 125 bytes for this short form.
        frame += char(0x80 | subscribe.size());
        frame += QByteArray(4, '\0'); // a zero mask leaves the payload as it is
        client.write(frame + subscribe);
        QTRY_COMPARE_WITH_TIMEOUT(server->subscriber_count("news"), 1, wait_ms);
        // Without a limit Qt would keep moving incoming data into its own memory although the test
        // never reads, and the server would see a client that keeps up. With a limit of one byte
        // the data stays in the system's buffers, which fill up and hold back the server's writes.
        client.setReadBufferSize(1);

        QSignalSpy gone(server.get(), &DevPushServer::client_disconnected);
        const QJsonObject big{{"blob", QString(60000, QLatin1Char('x'))}};
        // At most 2000 events of 60000 characters, about 120 MB, which is meant to be far more
        // than the socket buffers take. The loop ends as soon as the client is dropped, and
        // processEvents() gives the sockets a chance to write and the disconnect a chance to be
        // reported.
        for (int i = 0; i < 2000 && gone.isEmpty(); ++i) {
            server->publish("news", "big", big);
            QCoreApplication::processEvents();
        }
        QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, wait_ms);
    }

    // The masked text row is the control: it differs from the unmasked one only in the mask, which
    // shows that the mask decides. A valid close code must come back unchanged, while a bad frame
    // is answered with 1002, the WebSocket code for a protocol error.
    void frames_a_server_must_refuse_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("close_code"); // 0 = the connection stays open
        QTest::addColumn<QString>("reason"); // null = any
        const QByteArray ping = R"({"event":"pusher:ping","data":{}})";
        QTest::addRow("masked text") << RawClient::frame(0x1, ping) << 0 << QString();
        QTest::addRow("unmasked text") << RawClient::frame(0x1, ping, false) << 1002
                                       << QStringLiteral("Frames from a client must be masked");
        QTest::addRow("unmasked close") << RawClient::close_frame(1000, false) << 1002
                                        << QStringLiteral("Frames from a client must be masked");
        QTest::addRow("close 1000") << RawClient::close_frame(1000) << 1000 << QString();
        QTest::addRow("close 4000") << RawClient::close_frame(4000) << 4000 << QString();
        QTest::addRow("close 1012") << RawClient::close_frame(1012) << 1012 << QString();
        // Codes that may not appear in a close frame: reserved ones such as 1005, 1006 and 1015,
        // and values at the edges of the allowed ranges, such as 999, 2999 and 5000. 65535 is the
        // largest value that two bytes can hold.
        for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
            QTest::addRow("close %d", code) << RawClient::close_frame(code) << 1002
                                            << QStringLiteral("Invalid close code %1").arg(code);
        }
    }
    void frames_a_server_must_refuse()
    {
        QFETCH(QByteArray, frame);
        QFETCH(int, close_code);
        QFETCH(QString, reason);
        RawClient client;
        QVERIFY(client.upgrade(server->port()));
        // The frame under test is sent only after the connection is confirmed, so the answer
        // concerns that frame and not the handshake.
        QVERIFY(
            QTest::qWaitFor([&] { return client.has_text("connection_established"); }, wait_ms));
        client.socket.write(frame);
        if (close_code == 0) {
            QVERIFY(QTest::qWaitFor([&] { return client.has_text("pusher:pong"); }, wait_ms));
            QVERIFY(!client.close());
            QCOMPARE(server->connection_count(), 1);
            return;
        }
        QVERIFY(QTest::qWaitFor([&] { return client.close().has_value(); }, wait_ms));
        const QByteArray payload = client.close()->payload;
        QVERIFY(payload.size() >= 2);
        // Puts the code together again, high byte first: 0x03 and 0xEA give 768 + 234 = 1002. The
        // uchar casts keep 0xEA from being read as a negative number. The reason text starts at
        // the third byte.
        QCOMPARE((uchar(payload[0]) << 8) | uchar(payload[1]), close_code);
        if (!reason.isNull())
            QCOMPARE(QString::fromUtf8(payload.mid(2)), reason);
        // RawClient never disconnects by itself, so reaching this state shows that the server also
        // closed the TCP connection after its close frame.
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState,
                                  wait_ms);
        QTRY_COMPARE_WITH_TIMEOUT(server->connection_count(), 0, wait_ms);
    }

    void drop_all_connections_asks_clients_to_reconnect()
    {
        auto a = connected_client();
        auto b = connected_client();
        QVERIFY(a && b);
        server->drop_all_connections();
        QTRY_VERIFY_WITH_TIMEOUT(a->closed && b->closed, wait_ms);
        QCOMPARE(int(a->socket.closeCode()), 4200);
        QCOMPARE(int(b->socket.closeCode()), 4200);
        QTRY_COMPARE_WITH_TIMEOUT(server->connection_count(), 0, wait_ms);
        // Unlike shutdown(), dropping the clients leaves the server listening, so a client that
        // follows the request to reconnect gets in.
        QVERIFY(server->is_listening());
        QVERIFY(connected_client());
    }

    void close_all_connections_uses_the_given_code()
    {
        auto client = connected_client();
        QVERIFY(client);
        server->close_all_connections(4100, QStringLiteral("Over capacity"));
        QTRY_VERIFY_WITH_TIMEOUT(client->closed, wait_ms);
        QCOMPARE(int(client->socket.closeCode()), 4100);
        QCOMPARE(client->socket.closeReason(), QStringLiteral("Over capacity"));
    }

    void a_silent_server_does_not_answer_pings()
    {
        auto client = connected_client();
        QVERIFY(client);
        // Only the pongs are switched off; the subscription below must still be confirmed. The
        // channel is public, so it needs no signature.
        server->set_answers_pings(false);
        client->send({{QStringLiteral("event"), QStringLiteral("pusher:ping")},
                      {QStringLiteral("data"), QJsonObject()}});
        // Frames are handled in order: once the subscription is confirmed, a pong would be here.
        client->subscribe(QStringLiteral("box-news"));
        QVERIFY(client->wait_for(QStringLiteral("pusher_internal:subscription_succeeded")));
        QCOMPARE(client->find(QStringLiteral("pusher:pong")), -1);
        // The setting applies to connections that are already open, so the same client gets its
        // pongs again.
        server->set_answers_pings(true);
        QVERIFY(client->round_trip());
    }

    void shutdown_closes_with_4200_and_stops_listening()
    {
        auto a = connected_client();
        auto b = connected_client();
        QVERIFY(a && b);
        // Kept for the late client below, which has to try the very port that was in use before
        // the shutdown.
        const quint16 port = server->port();
        QSignalSpy done(server.get(), &DevPushServer::shut_down);
        server->shutdown();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, wait_ms);
        QTRY_VERIFY_WITH_TIMEOUT(a->closed && b->closed, wait_ms);
        QCOMPARE(int(a->socket.closeCode()), 4200);
        QCOMPARE(int(b->socket.closeCode()), 4200);
        // Compared without waiting: once shut_down has been emitted and both clients are closed,
        // the server may hold no connection.
        QCOMPARE(server->connection_count(), 0);
        QVERIFY(!server->is_listening());

        PushClient late;
        // QWebSocket::error names both a getter and a signal, and qOverload picks the signal. The
        // spy is made before open() so that the failure cannot be missed.
        QSignalSpy failed(&late.socket,
                          qOverload<QAbstractSocket::SocketError>(&QWebSocket::error));
        late.open(port, QStringLiteral("/app/%1?protocol=7").arg(key));
        QVERIFY(failed.wait(wait_ms));
    }

    // With nobody connected there is no last disconnect to trigger the signal, so the server has
    // to report completion by another route. Making the spy before the call covers a signal sent
    // from inside shutdown() as well as a later one.
    void shutdown_without_clients_still_reports_done()
    {
        QSignalSpy done(server.get(), &DevPushServer::shut_down);
        server->shutdown();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, wait_ms);
    }
};

// The moc file is included below because the Q_OBJECT class is defined in a .cpp file; without its
// meta-object code the program would not link.
QRL_TEST_MAIN(tst_DevPushServer)
#include "tst_DevPushServer.moc"
