// The admin interface that tests and demos drive the service with, and the request log.

#include "QRLDevService.h"
#include "QRLTestMain.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QWebSocket>

// One service is started for the whole class and the tests share it. Qt Test runs the slots in the
// order they are declared, so a test that creates boxes, revokes tokens or fills a log has to put
// back what later ones count on, such as the three initial boxes, box 1 running and a valid token.
class TestDevAdminRoutes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before the tests. If it fails, Qt Test skips them, so none runs against a service that
    // did not start.
    void initTestCase()
    {
        QVERIFY2(service.start(), qPrintable(service.error()));
        token = service.access_token();
        QVERIFY(!token.isEmpty());
    }

    void needs_admin_token_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("status");
        QTest::addRow("none") << QByteArray() << QByteArray() << 401;
        QTest::addRow("wrong") << QByteArray("Authorization") << QByteArray("Bearer nope") << 401;
        // The empty value stands for the user's access token, filled in by the test: being signed
        // in to the API gives no admin rights.
        QTest::addRow("a user's token") << QByteArray("Authorization") << QByteArray() << 401;
        QTest::addRow("X-Admin-Token") << QByteArray("X-Admin-Token") << QByteArray("admin") << 200;
        QTest::addRow("Bearer") << QByteArray("Authorization") << QByteArray("Bearer admin") << 200;
    }

    void needs_admin_token()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        QFETCH(int, status);
        QRLDevService::Headers headers;
        if (!header.isEmpty()) {
            if (value.isEmpty())
                value = "Bearer " + token.toUtf8();
            // The word admin in a row is a placeholder: "Bearer admin" becomes Bearer and the real
            // admin token, while "Bearer nope" has nothing to replace and goes out as it is.
            value.replace("admin", service.admin_token().toUtf8());
            headers.append({header, value});
        }
        QCOMPARE(service.request("GET", "/admin/boxes", {}, headers).status, status);
    }

    // Follows one box from creation to deletion. Changes go in through the admin side and are read
    // back with the user's token, so a change that did not reach the API would show.
    void box_changes_reach_the_api()
    {
        const QJsonObject created = service.create_box("demo", "scratch", "stopped");
        QVERIFY(!created.isEmpty());
        const int id = created.value("id").toInt();
        QCOMPARE(state_in_api(id), QStringLiteral("stopped"));

        // The state is free text: even a value that is no known state has to come back unaltered.
        for (const QString &state : {QStringLiteral("suspended"), QStringLiteral("terminated"),
                                     QStringLiteral("any text at all")}) {
            QVERIFY(service.set_box_state(id, state));
            QCOMPARE(state_in_api(id), state);
        }
        QVERIFY(service.set_box_state(id, "running"));
        const QJsonObject running = box_in_api(id);
        QCOMPARE(running.value("state").toString(), QStringLiteral("running"));
        // Running is more than a label: the box then has a port that takes TCP connections.
        QVERIFY(accepts_connections(running.value("port").toInt()));

        QVERIFY(service.delete_box(id));
        QVERIFY(box_in_api(id).isEmpty());
        // The server may take a moment to stop, so the check is repeated for up to ten seconds.
        // The port comes from the object read earlier, as the API no longer lists the box.
        QTRY_VERIFY_WITH_TIMEOUT(!accepts_connections(running.value("port").toInt()), 10000);
        // A second delete reports failure, and a state change on the missing id gives 404 instead
        // of creating a box.
        QVERIFY(!service.delete_box(id));
        QCOMPARE(service.admin("PUT", QStringLiteral("/boxes/%1/state").arg(id), {{"state", "x"}})
                     .status,
                 404);
    }

    void create_box_errors_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("id");
        QTest::addRow("unknown user") << "nobody"
                                      << "";
        QTest::addRow("taken id") << "demo"
                                  << "1";
        QTest::addRow("bad id") << "demo"
                                << "-4";
        // Only plain digits: each of these once made box 12.
        QTest::addRow("sign") << "demo"
                              << "+12";
        QTest::addRow("leading blank") << "demo"
                                       << " 12";
        QTest::addRow("trailing blank") << "demo"
                                        << "12 ";
        QTest::addRow("leading zero") << "demo"
                                      << "012";
        // This id has 19 digits but still fits a signed 64-bit integer, so a check for overflow
        // alone would let it through.
        QTest::addRow("beyond 18 digits") << "demo"
                                          << "1000000000000000012";
    }

    void create_box_errors()
    {
        QFETCH(QString, user);
        QFETCH(QString, id);
        QRLDevService::Form form{{"user", user}, {"name", "x"}};
        // Without an id the service picks one, so in the first row the unknown user is the sole
        // reason for the refusal.
        if (!id.isEmpty())
            form.append({"id", id});
        const auto r = service.admin("POST", "/boxes", form);
        QCOMPARE(r.status, 422);
        // Shows that no refused request left a box behind. It relies on the tests before this one
        // having removed the boxes they made.
        QCOMPARE(service.boxes().size(), 3);
    }

    void box_paths_take_plain_ids_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addRow("plain") << "2";
        QTest::addRow("sign") << "+2";
        // Decodes to a blank followed by 2.
        QTest::addRow("leading blank") << "%202";
        // Decodes to 2 and a line feed, which a regular expression ending in $ can accept, as $
        // may also match before a final line break.
        QTest::addRow("trailing line break") << "2%0A";
        QTest::addRow("leading zero") << "02";
    }

    void box_paths_take_plain_ids()
    {
        QFETCH(QString, id);
        // Box 2 exists, so a lenient parser would find it for the odd spellings too and answer
        // 200.
        QCOMPARE(service.admin("GET", "/boxes/" + id).status, id == QLatin1String("2") ? 200 : 404);
    }

    void ids_beyond_32_bits_are_boxes_of_their_own()
    {
        // 2^32 + 11: cut to 32 bits, it is box 11.
        constexpr qint64 big_id = 4294967307LL;
        // Box 11 has to exist next to the big one: with ids cut to 32 bits, the second create
        // would meet a taken id or the two would share an entry.
        const QJsonObject small = service.create_box("demo", "small", "running", 11);
        const QJsonObject big = service.create_box("demo", "big", "running", big_id);
        QCOMPARE(small.value("id").toInteger(), 11);
        QCOMPARE(big.value("id").toInteger(), big_id);
        QCOMPARE(service.box(big_id).value("name").toString(), QStringLiteral("big"));
        const int small_port = small.value("port").toInt();
        const int big_port = big.value("port").toInt();
        QVERIFY(small_port != big_port); // each its own server
        QVERIFY(accepts_connections(small_port));
        QVERIFY(accepts_connections(big_port));

        // Stopping one leaves the other running.
        QVERIFY(service.set_box_state(big_id, "stopped"));
        QTRY_VERIFY_WITH_TIMEOUT(!accepts_connections(big_port), 10000);
        QVERIFY(accepts_connections(small_port));
        QVERIFY(service.set_box_state(big_id, "running"));
        // The reverse of the check above: now the small box goes and the big one has to stay.
        QVERIFY(service.delete_box(11));
        QTRY_VERIFY_WITH_TIMEOUT(!accepts_connections(small_port), 10000);
        // The port is read again, since the box was stopped and started in between and big_port
        // may no longer hold.
        QVERIFY(accepts_connections(service.box(big_id).value("port").toInt()));
        QVERIFY(service.delete_box(big_id));
    }

    void ids_handed_out_after_the_largest_are_routable()
    {
        // The largest id there is, then one the service picks: it must be one the API and the
        // admin routes take.
        constexpr qint64 largest = 999999999999999999LL;
        QCOMPARE(service.create_box("demo", "largest", "stopped", largest).value("id").toInteger(),
                 largest);
        // The largest id plus one would be 1000000000000000000, which has 19 digits and so is too
        // long for an id. The service has to pick some other free number.
        const qint64 next = service.create_box("demo", "next").value("id").toInteger();
        QVERIFY(next > 0);
        QCOMPARE(service.admin("GET", QStringLiteral("/boxes/%1").arg(next)).status, 200);
        // 202 means the start was accepted, so the id got through the API's route as well as the
        // admin one.
        QCOMPARE(service.api("PUT", QStringLiteral("/boxes/%1/start").arg(next), token).status,
                 202);
        QCOMPARE(service.api("PUT", QStringLiteral("/boxes/%1/start").arg(largest), token).status,
                 202);
        QVERIFY(service.delete_box(next));
        QVERIFY(service.delete_box(largest));
    }

    // A crash takes away the server behind a box but leaves its recorded state, so the API goes on
    // saying running for a box that refuses connections.
    void crash_keeps_the_state()
    {
        const QJsonObject web = box_in_api(1);
        QCOMPARE(web.value("state").toString(), QStringLiteral("running"));
        QVERIFY(accepts_connections(web.value("port").toInt()));
        QVERIFY(service.crash_box(1));
        QTRY_VERIFY_WITH_TIMEOUT(!accepts_connections(web.value("port").toInt()), 10000);
        QCOMPARE(state_in_api(1), QStringLiteral("running"));
        QVERIFY(!service.crash_box(2));               // not running
        // Setting the state the box already has must not be skipped as no change: it starts the
        // server again.
        QVERIFY(service.set_box_state(1, "running")); // brought back
        QVERIFY(accepts_connections(box_in_api(1).value("port").toInt()));
    }

    // A failure order holds a count, a status and a path prefix. A matching request uses one up,
    // and once the count is spent requests are answered as usual.
    void injected_failures()
    {
        // Two failures for three API calls: /boxes takes the first, /user the second, and the
        // second try of /boxes gets 200.
        QVERIFY(service.fail_next_requests(2, 503));
        QCOMPARE(service.api("GET", "/boxes", token).status, 503);
        // Outside the prefix: not affected, and does not use up a failure.
        QVERIFY(!service.access_token().isEmpty());
        QCOMPARE(service.api("GET", "/user", token).status, 503);
        QCOMPARE(service.api("GET", "/boxes", token).status, 200);

        // A prefix of its own moves the failure to the token endpoint: the first sign-in yields an
        // empty token and the next one works.
        QVERIFY(service.fail_next_requests(1, 500, "/oauth/"));
        QVERIFY(service.access_token().isEmpty());
        QVERIFY(!service.access_token().isEmpty());

        // A given body, even an empty one, replaces the JSON error.
        const QByteArray errors =
            R"({"errors":{"key":["already exists","is not a valid SSH public key"]}})";
        // The status need not be an error: here a success code comes with no body.
        QVERIFY(service.fail_next_requests(1, 201, "/api/v0/public_keys", ""));
        const auto empty = service.api("POST", "/public_keys", token);
        QCOMPARE(empty.status, 201);
        QCOMPARE(empty.body, QByteArray());
        QVERIFY(service.fail_next_requests(1, 422, "/api/v0/public_keys", errors));
        const auto given = service.api("POST", "/public_keys", token);
        QCOMPARE(given.status, 422);
        QCOMPARE(given.body, errors);
        // Repeated: an answer larger than any request to the admin interface may be.
        QVERIFY(service.fail_next_requests(1, 200, "/api/v0/boxes", "0123456789", 300000));
        const auto big = service.api("GET", "/boxes", token);
        QCOMPARE(big.status, 200);
        QCOMPARE(big.body, QByteArray("0123456789").repeated(300000));

        // Malformed orders are refused with 400: here a status of two digits, then a count that is
        // no number.
        QCOMPARE(service.admin("POST", "/fail", {{"count", "1"}, {"status", "42"}}).status, 400);
        QCOMPARE(service.admin("POST", "/fail", {{"count", "x"}, {"status", "500"}}).status, 400);
        // Zero and text are refused, and so is a size out of bounds: two bytes repeated
        // 300,000,000 times would be 600 MB.
        for (const char *repeat : {"0", "x", "300000000"})
            QCOMPARE(
                service
                    .admin("POST", "/fail",
                           {{"count", "1"}, {"status", "200"}, {"body", "ab"}, {"repeat", repeat}})
                    .status,
                400);
        QCOMPARE(
            service.admin("POST", "/fail", {{"count", "1"}, {"status", "200"}, {"repeat", "2"}})
                .status,
            400); // nothing to repeat
    }

    void revoke_tokens()
    {
        const QString other = service.access_token();
        // At least two tokens are live for demo, the one the class holds and the one just fetched.
        // Earlier tests may have left more, hence a lower bound and not an exact count.
        QVERIFY(service.revoke_tokens("demo") >= 2);
        QCOMPARE(service.api("GET", "/user", other).status, 401);
        // -1 marks an unknown user, which a count of 0 could not tell from a user without tokens.
        QCOMPARE(service.revoke_tokens("nobody"), -1);
        // The shared token was revoked along with the rest, so the tests that follow need a new
        // one.
        token = service.access_token();
    }

    void request_log_masks_secrets()
    {
        // Clearing first fixes the positions used below: entry 0 is the first token request, 1 the
        // fetch of the sign-in token, 2 its use and 3 the second token request.
        QVERIFY(service.clear_request_log());
        const QString fresh = service.access_token("demo", "demo");
        const QString sign_in =
            service.api("GET", "/user/sign_in_token", fresh).json.value("sign_in_token").toString();
        service.request("GET", "/users/sign_in_with_token?sign_in_token=" + sign_in);
        // This request carries the client secret as a form field, while the first one sent it in a
        // Basic header, so masking is tried in both places.
        service.request("POST", "/oauth/token",
                        {{"grant_type", "password"},
                         {"username", "demo"},
                         {"password", "demo"},
                         {"client_id", QRLDevService::client_id},
                         {"client_secret", QRLDevService::client_secret}});
        const QJsonArray log = service.request_log();
        QCOMPARE(log.size(), 4); // admin requests are not logged

        const QJsonObject token_request = log[0].toObject();
        QCOMPARE(token_request.value("method").toString(), QStringLiteral("POST"));
        QCOMPARE(token_request.value("path").toString(), QStringLiteral("/oauth/token"));
        QCOMPARE(token_request.value("status").toInt(), 200);
        // Of the Authorization header the log keeps the scheme and, for Basic, the user name. The
        // header itself is left out of the logged headers.
        QCOMPARE(token_request.value("authorization").toString(), QStringLiteral("Basic"));
        QCOMPARE(token_request.value("basic_user").toString(), QRLDevService::client_id);
        // Fields are kept as name and value pairs in the order sent, and a masked one keeps its
        // name. The extra parentheses stop QCOMPARE from being split at the commas of the
        // initializer.
        QCOMPARE(token_request.value("form").toArray(),
                 (QJsonArray{QJsonObject{{"name", "grant_type"}, {"value", "password"}},
                             QJsonObject{{"name", "username"}, {"value", "demo"}},
                             QJsonObject{{"name", "password"}, {"value", "[FILTERED]"}},
                             QJsonObject{{"name", "scope"}, {"value", QRLDevService::scope}}}));
        QCOMPARE(token_request.value("headers").toObject().value("accept").toString(),
                 QStringLiteral("application/json"));
        QVERIFY(!token_request.value("headers").toObject().contains("authorization"));
        QCOMPARE(log[1].toObject().value("authorization").toString(), QStringLiteral("Bearer"));
        // The sign-in token travels in the query string, so masking has to cover the URL as well
        // as the form.
        QCOMPARE(log[2].toObject().value("query").toArray().first().toObject().value("value"),
                 QJsonValue("[FILTERED]"));

        // No secret appears anywhere in the log.
        const QByteArray text = QJsonDocument(log).toJson();
        // The last entry is the Base64 text of the Basic header. It decodes to the client secret,
        // but a search for the plain secret would miss it.
        for (const QString &secret :
             {fresh, sign_in, QRLDevService::client_secret,
              QString::fromLatin1(
                  QByteArray("quarlo-desktop-dev:quarlo-desktop-dev-secret").toBase64())})
            QVERIFY2(!text.contains(secret.toUtf8()), qPrintable(secret));

        // A sequence number asks for the entries after it, not including it, so new ones can be
        // read without clearing the log.
        const qint64 last = log.last().toObject().value("seq").toInteger();
        service.api("GET", "/boxes", fresh);
        const QJsonArray newer = service.request_log(last);
        QCOMPARE(newer.size(), 1);
        QCOMPARE(newer[0].toObject().value("path").toString(), QStringLiteral("/api/v0/boxes"));
    }

    void log_and_analytics_keep_bounded_summaries()
    {
        QVERIFY(service.clear_request_log());
        QVERIFY(service.clear_analytics_events());
        // 614,400 characters, which Base64 makes a third longer, so the data field passes 800,000
        // while its summaries have to stay within a few kilobytes.
        const QString blob(600 * 1024, QLatin1Char('x'));
        const QJsonObject event{
            {"event", "big"},
            {"properties", QJsonObject{{"token", QRLDevService::analytics_token}, {"blob", blob}}}};
        const QString data =
            QString::fromLatin1(QJsonDocument(event).toJson(QJsonDocument::Compact).toBase64());
        QCOMPARE(service
                     .request("POST", "/track/?q=" + QString(10000, QLatin1Char('q')),
                              {{"ip", "1"}, {"data", data}})
                     .status,
                 200);

        const QJsonArray log = service.request_log();
        QCOMPARE(log.size(), 1);
        const QJsonObject entry = log[0].toObject();
        QVERIFY(entry.value("truncated").toBool());
        // The recorded size is that of the body as received, though its text is cut. It exceeds
        // the data field because the ip field and the field names count too.
        QVERIFY(entry.value("body_bytes").toInteger() > data.size()); // the whole body
        // Values are cut one by one, so a short field next to a huge one stays whole.
        QCOMPARE(entry.value("form").toArray()[0].toObject().value("value").toString(),
                 QStringLiteral("1"));
        const QString form_value =
            entry.value("form").toArray()[1].toObject().value("value").toString();
        QVERIFY(form_value.endsWith(QStringLiteral("...[truncated]")));
        // The marker "...[truncated]" is 14 characters long. With it chopped off, the rest has to
        // be an unchanged start of the data sent.
        QVERIFY(data.startsWith(form_value.chopped(14)));
        const QString query_value =
            entry.value("query").toArray()[0].toObject().value("value").toString();
        QVERIFY(query_value.endsWith(QStringLiteral("...[truncated]")));
        QVERIFY(QJsonDocument(entry).toJson().size() < 16 * 1024);

        const QJsonArray events = service.analytics_events();
        QCOMPARE(events.size(), 1);
        const QJsonObject kept = events[0].toObject();
        QCOMPARE(kept.value("event").toString(), QStringLiteral("big"));
        QVERIFY(kept.value("truncated").toBool());
        // QJsonObject keeps its keys sorted, so token comes after the huge blob in the data. A
        // check made on the start of the text would not find it.
        QVERIFY(kept.value("token_ok").toBool()); // judged on the whole event
        QVERIFY(QJsonDocument(kept).toJson().size() < 8 * 1024);
    }

    void logs_are_bounded_by_bytes_keeping_the_newest()
    {
        // What each log may hold, in bytes of its JSON listing (a little more for the wrapping).
        constexpr qsizetype budget = 4 * 1024 * 1024 + 64;
        QVERIFY(service.clear_request_log());
        QVERIFY(service.clear_analytics_events());

        // ~8 KB of logged text per request (query and form values are kept up to 4,096
        // characters each), ~5 MB in all.
        const QString query = "/track/?q=" + QString(4000, QLatin1Char('q'));
        const QString junk(4000, QLatin1Char('x'));
        // 600 requests at about 8,000 characters make 4,800,000, over the budget of 4,194,368, so
        // the oldest entries have to go. The ip field carries the request's number, which tells
        // the entries apart.
        constexpr int requests = 600;
        // The junk does not decode to an event, so the answer is 400; refused requests are logged
        // all the same.
        for (int i = 0; i < requests; ++i)
            QCOMPARE(
                service.request("POST", query, {{"ip", QString::number(i)}, {"data", junk}}).status,
                400);
        const auto listed = service.admin("GET", "/requests");
        QCOMPARE(listed.status, 200);
        QVERIFY2(listed.body.size() <= budget, QByteArray::number(listed.body.size()).constData());
        const QJsonArray log = listed.json.value("requests").toArray();
        auto ip_of = [](const QJsonValue &entry) {
            return entry.toObject().value("form").toArray()[0].toObject().value("value").toString();
        };
        // The newest entry is number 599. A log that stopped taking entries once it was full would
        // end on a lower one.
        QCOMPARE(ip_of(log.last()), QString::number(requests - 1));
        QVERIFY(ip_of(log.first()).toInt() > 0); // the oldest went

        // ~3 KB per event, 200 events per request, ~6 MB in all.
        const QString blob(3000, QLatin1Char('b'));
        constexpr int batches = 10;
        // Event names run from e-0-0 to e-9-199, so the first and last ones left show which end
        // was dropped.
        for (int batch = 0; batch < batches; ++batch) {
            QJsonArray events;
            for (int i = 0; i < 200; ++i)
                events.append(QJsonObject{
                    {"event", QStringLiteral("e-%1-%2").arg(batch).arg(i)},
                    {"properties",
                     QJsonObject{{"token", QRLDevService::analytics_token}, {"blob", blob}}}});
            const QString data = QString::fromLatin1(
                QJsonDocument(events).toJson(QJsonDocument::Compact).toBase64());
            QCOMPARE(service.request("POST", "/track/", {{"ip", "1"}, {"data", data}}).status, 200);
        }
        const auto sunk = service.admin("GET", "/analytics");
        QCOMPARE(sunk.status, 200);
        QVERIFY2(sunk.body.size() <= budget, QByteArray::number(sunk.body.size()).constData());
        const QJsonArray events = sunk.json.value("events").toArray();
        QCOMPARE(events.last().toObject().value("event").toString(), QStringLiteral("e-9-199"));
        QVERIFY(events.first().toObject().value("event").toString() != QStringLiteral("e-0-0"));
        // Empties both logs, so that megabytes of entries are not carried into the tests that
        // follow.
        QVERIFY(service.clear_request_log());
        QVERIFY(service.clear_analytics_events());
    }

    void drop_push_connections()
    {
        QWebSocket socket;
        // The spies are attached before open(), so neither signal can be missed.
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
        socket.open(QUrl(service.push_host() + "/app/" + QRLDevService::push_key +
                         "?protocol=7&client=test&version=1.0"));
        QVERIFY(connected.wait(10000));
        QVERIFY(service.drop_push_connections());
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 10000);
        // The WebSocket protocol leaves codes from 4000 to 4999 to applications, so this one shows
        // that the service closed the connection itself and that it was not merely lost.
        QCOMPARE(int(socket.closeCode()), 4200);
    }

    // Frames no server should send, for the client's tests: text and binary, as they are.
    void raw_push_frames_reach_every_socket()
    {
        QWebSocket socket;
        QStringList texts;
        QList<QByteArray> binaries;
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                         [&texts](const QString &text) { texts << text; });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &socket,
                         [&binaries](const QByteArray &data) { binaries << data; });
        socket.open(QUrl(service.push_host() + "/app/" + QRLDevService::push_key +
                         "?protocol=7&client=test&version=1.0"));
        // The greeting has to be waited for: it is text number 1, which makes the raw frame number
        // 2, and it shows that the server knows the socket before a frame is sent.
        QTRY_COMPARE_WITH_TIMEOUT(texts.size(), 1, 10000); // connection_established

        // The result is the number of sockets reached. It is 1, so the socket of the test before
        // no longer counts.
        QCOMPARE(service.send_push_frame("{\"event\": not json"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(texts.size(), 2, 10000);
        QCOMPARE(texts.last(), QStringLiteral("{\"event\": not json"));
        QCOMPARE(service.send_push_frame("\x01\x02", true), 1);
        QTRY_COMPARE_WITH_TIMEOUT(binaries, QList<QByteArray>{"\x01\x02"}, 10000);

        // A missing frame is an error and not an empty frame, and the binary field does not take a
        // loose word such as yes.
        QCOMPARE(service.admin("POST", "/push/frame").status, 400);
        QCOMPARE(service.admin("POST", "/push/frame", {{"frame", "x"}, {"binary", "yes"}}).status,
                 400);
    }

    void ignore_pings_silences_the_push_server()
    {
        QWebSocket socket;
        QStringList events;
        // Just the event names are kept. Text that is not JSON would add an empty string.
        QObject::connect(
            &socket, &QWebSocket::textMessageReceived, &socket, [&events](const QString &text) {
                events << QJsonDocument::fromJson(text.toUtf8()).object().value("event").toString();
            });
        socket.open(QUrl(service.push_host() + "/app/" + QRLDevService::push_key +
                         "?protocol=7&client=test&version=1.0"));
        QTRY_VERIFY_WITH_TIMEOUT(events.contains("pusher:connection_established"), 10000);
        const QString ping = R"({"event":"pusher:ping","data":{}})";
        const QString subscribe = R"({"event":"pusher:subscribe","data":{"channel":"news"}})";

        // Set once the connection is up, so the switch has to take effect on a socket that is
        // already open.
        QVERIFY(service.set_push_ignores_pings(true));
        socket.sendTextMessage(ping);
        // Frames are answered in order: once subscribed, a pong would have come before.
        socket.sendTextMessage(subscribe);
        QTRY_VERIFY_WITH_TIMEOUT(events.contains("pusher_internal:subscription_succeeded"), 10000);
        QVERIFY(!events.contains("pusher:pong"));

        // Switched back, the next ping on the same socket is answered, so the silence came from
        // the switch and not from a broken connection.
        QVERIFY(service.set_push_ignores_pings(false));
        socket.sendTextMessage(ping);
        QTRY_VERIFY_WITH_TIMEOUT(events.contains("pusher:pong"), 10000);
        QCOMPARE(service.admin("POST", "/push/ignore_pings", {{"on", "yes"}}).status, 400);
    }

private:
    // Fetches the list anew on each call, so the result is the box as the user sees it at that
    // moment; an empty object means it is not listed. toInt() gives 0 for a number outside the
    // range of int, so boxes with larger ids cannot be found this way.
    QJsonObject box_in_api(int id)
    {
        for (const auto &v : service.api("GET", "/boxes", token).json.value("boxes").toArray())
            if (v.toObject().value("id").toInt() == id)
                return v.toObject();
        return {};
    }
    QString state_in_api(int id) { return box_in_api(id).value("state").toString(); }

    // Tells whether something listens on a local port by connecting to it. The socket closes again
    // when the function returns.
    static bool accepts_connections(int port)
    {
        // A box without a port reads as 0 through toInt() and counts as not accepting. The check
        // also keeps the cast to quint16 from turning a negative number into a usable port.
        if (port <= 0)
            return false;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        // Blocks for up to five seconds if there is no answer.
        return socket.waitForConnected(5000);
    }

    QRLDevService service;
    // Access token of the demo user, set in initTestCase() and replaced by revoke_tokens() after
    // it has withdrawn the old one.
    QString token;
};

QRL_TEST_MAIN(TestDevAdminRoutes)
#include "tst_DevAdminRoutes.moc"
