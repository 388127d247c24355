/*
 * Drives QRLOAuth over real loopback HTTP and checks the bytes it sends, the handler it calls and
 * what becomes of its access token. Ordinary calls go to one shared QRLDevService, whose request
 * log shows what went on the wire; answers that are broken or redirect come from a LoopbackPeer
 * that returns prepared bytes. A test gets a client from client(), passes it handlers made by an
 * Outcome, and waits until the outcome counts a call. The service and its log are shared by the
 * tests, so those that inspect requests clear the log or filter it by path.
 */
#include "QRLDevService.h"
#include "QRLOAuth.h"
#include "QRLTestMain.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>
#include <functional>

namespace {

// client() sets this on the clients it makes, and the wire tests expect it back in the user-agent
// header.
const QString USER_AGENT = QStringLiteral("QuarloTest/1.0 (Debian; tests)");

// The outcome of one request, filled by its handlers.
struct Outcome
{
    // Counts successes and failures together, so a request that called both handlers, or one of
    // them twice, shows up as more than one. The handlers hold a pointer to this object, so it
    // must stay in place until the request has been answered.
    int calls = 0;
    bool on_main_thread = true;
    // Empty after a success. After a failure it holds the error, so tests check it before
    // dereferencing.
    std::optional<QRLError> error;
    // Empty only if the failure came without a response, as when no token is set. A transport
    // failure still brings a response, with status 0.
    std::optional<QRLOAuthResponse> response;
    // Set by the token success handler alone, so it stays null after a failure.
    QString token;

    QRLOAuth::TokenSuccess token_success()
    {
        return [this](const QString &access_token, const QRLOAuthResponse &r) {
            record(std::nullopt, r);
            token = access_token;
        };
    }
    QRLOAuth::Success success()
    {
        return [this](const QRLOAuthResponse &r) { record(std::nullopt, r); };
    }
    QRLOAuth::Failure failure()
    {
        return
            [this](const QRLError &e, const std::optional<QRLOAuthResponse> &r) { record(e, r); };
    }
    void record(const std::optional<QRLError> &e, const std::optional<QRLOAuthResponse> &r)
    {
        ++calls;
        // Once false it stays false, so a single call on a wrong thread is not hidden by later
        // correct ones.
        on_main_thread = on_main_thread && QThread::currentThread() == qApp->thread();
        error = e;
        response = r;
    }
};

QJsonArray log_for(QRLDevService &service, const QString &path)
{
    // The service logs the requests of all tests, so a count is meaningful only for one path and
    // after clear_request_log().
    QJsonArray found;
    for (const QJsonValue &entry : service.request_log())
        if (entry["path"].toString() == path)
            found.append(entry);
    return found;
}

// Lists the fields as "name=value" in the order they were sent, so a comparison also checks order
// and duplicates. The values are the decoded ones: a user name sent as "a%20b%2Bc" appears as
// "username=a b+c".
QStringList form_of(const QJsonValue &entry)
{
    QStringList fields;
    for (const QJsonValue &field : entry["form"].toArray())
        fields << field["name"].toString() + "=" + field["value"].toString();
    return fields;
}

QString closed_port_host()
{
    QTcpServer server;
    // Port 0 lets the system pick a free port. Once the server is closed nothing listens there, so
    // a connection attempt is refused.
    server.listen(QHostAddress::LocalHost, 0);
    // Must be read before close(), because serverPort() returns 0 for a server that is not
    // listening.
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// A loopback HTTP peer: each complete request (head and Content-Length body) is answered with
// what the responder returns for it, then the connection is closed. Every byte received is kept.
class LoopbackPeer : public QTcpServer
{
public:
    using Responder = std::function<QByteArray(const QByteArray &request)>;

    // Collects the requests of all connections in one buffer. The answers are not in it, so text
    // found here was really sent by the client.
    QByteArray received;

    explicit LoopbackPeer(Responder responder) : m_responder(std::move(responder))
    {
        // A failure to listen is not reported here; the tests check isListening() before they use
        // the peer.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this]() {
            // Several connections may be waiting when the signal arrives, so all pending ones are
            // taken.
            while (QTcpSocket *socket = nextPendingConnection()) {
                // Each connection has its own buffer, shared with the handler below, because one
                // request may arrive in several pieces.
                auto request = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request]() {
                    const QByteArray data = socket->readAll();
                    received += data;
                    request->append(data);
                    const qsizetype end = request->indexOf("\r\n\r\n");
                    // The blank line that ends the head has not arrived yet; the next readyRead
                    // tries again with more data.
                    if (end < 0)
                        return;
                    // Stays 0 for a request without a Content-Length header, such as a GET, which
                    // is then complete at the end of its head.
                    qsizetype length = 0;
                    // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes.
                    // "Content-Length: 12\r" loses the 15 characters of the name and colon and
                    // yields 12.
                    for (const QByteArray &line : request->left(end).split('\n'))
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    // The 4 stands for the blank line itself. With the blank line at offset 100
                    // and a body of 12 bytes, the request is complete at 116 bytes.
                    if (request->size() < end + 4 + length)
                        return;
                    socket->write(m_responder(*request));
                    // Closes only after the written bytes have gone out, so the answer is not cut
                    // off here. An answer that promises more bytes than it holds therefore ends
                    // early for the client.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString host() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }

private:
    Responder m_responder;
};

// Builds a complete answer whose Content-Length matches the body. Each line in `headers` must end
// with "\r\n", because the next header follows it directly.
QByteArray answer(const QByteArray &status_line, const QByteArray &headers, const QByteArray &body)
{
    return "HTTP/1.1 " + status_line + "\r\n" + headers +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

QByteArray path_of(const QByteArray &request)
{
    // The target is the second word of the request line: "GET /moved HTTP/1.1" gives "/moved".
    // value() returns an empty array if there is no second word.
    return request.left(request.indexOf("\r\n")).split(' ').value(1);
}

} // namespace

class tst_QRLOAuth : public QObject
{
    Q_OBJECT

    QRLDevService service;

    // Sends one request with a token set (a token request, or an API call to `path`) to a peer
    // that answers it with `answer`, and waits for its outcome; returns the client for its token.
    std::unique_ptr<QRLOAuth> send_once(const QByteArray &answer, bool token_request,
                                        const QString &path, Outcome &outcome)
    {
        // The peer lives only as long as this function, so the outcome has to be settled before it
        // returns.
        LoopbackPeer peer([answer](const QByteArray &) { return answer; });
        if (!peer.isListening())
            return nullptr;
        auto oauth = client(peer.host());
        // An API request without a token would fail before reaching the peer. The token also lets
        // callers see whether the answer cleared it.
        oauth->set_access_token(QStringLiteral("earlier token"));
        if (token_request)
            oauth->obtain_access_token_with_username("demo", "demo", outcome.token_success(),
                                                     outcome.failure());
        else
            oauth->request("post", path, {}, outcome.success(), outcome.failure());
        // A plain loop takes the place of QTRY_COMPARE, which returns without a value on failure
        // and so cannot be used in a function that returns one. After a timeout `calls` is still
        // 0, and the caller's comparison fails.
        QDeadlineTimer deadline(15000);
        while (outcome.calls == 0 && !deadline.hasExpired())
            QTest::qWait(10);
        return oauth;
    }

    std::unique_ptr<QRLOAuth> client(const QString &host = QString())
    {
        // The default argument is a null string and selects the shared service; any other host,
        // such as that of a peer, is used as given.
        auto oauth =
            std::make_unique<QRLOAuth>(host.isNull() ? service.host() : host,
                                       QRLDevService::client_id, QRLDevService::client_secret);
        oauth->set_user_agent(USER_AGENT);
        return oauth;
    }

private Q_SLOTS:
    void form_escape_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("escaped");
        // A space becomes "%20" and not '+', so a '+' in the text has to become "%2B" to stay
        // distinct from it in a decoded form.
        QTest::addRow("space and plus") << "a b+c" << QByteArray("a%20b%2Bc");
        QTest::addRow("unreserved kept") << "AZaz09-._" << QByteArray("AZaz09-._");
        QTest::addRow("brackets") << "public_key[key]" << QByteArray("public_key%5Bkey%5D");
        // '~' is escaped as well, although the generic URL rules would let it through, so a
        // general percent-encoder with default settings would give another result.
        QTest::addRow("tilde and slash") << "~/x" << QByteArray("%7E%2Fx");
        QTest::addRow("reserved") << "a=b&c?d#e%" << QByteArray("a%3Db%26c%3Fd%23e%25");
        // Each UTF-8 byte gets its own escape: two for the first character and three for the
        // second.
        QTest::addRow("non-ASCII as UTF-8")
            << QString::fromUtf8("é€") << QByteArray("%C3%A9%E2%82%AC");
        QTest::addRow("empty") << "" << QByteArray("");
    }
    void form_escape()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, escaped);
        QCOMPARE(qrl_form_escape(text), escaped);
    }

    void form_body_keeps_order_and_skips_non_strings()
    {
        // The number, the boolean and the empty variant vanish together with their names, leaving
        // no "n=" behind. "z" stays ahead of "a b", which a sorted map would not keep.
        const QRLFormFields fields = {
            {"z", "1"}, {"n", 5}, {"a b", "x y"}, {"flag", true}, {"m", QVariant()}};
        QCOMPARE(qrl_form_body(fields), QByteArray("z=1&a%20b=x%20y"));
        QCOMPARE(qrl_form_body({}), QByteArray());
    }

    void api_url_joins_as_text_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("url");
        QTest::addRow("with slash") << "/boxes"
                                    << "https://q.example/api/v0/boxes";
        // No separator is added between the API prefix and the path, so a caller who leaves out
        // the leading slash gets "v0boxes".
        QTest::addRow("without slash") << "boxes"
                                       << "https://q.example/api/v0boxes";
        QTest::addRow("empty") << ""
                               << "https://q.example/api/v0";
    }
    void api_url_joins_as_text()
    {
        QFETCH(QString, path);
        QFETCH(QString, url);
        QRLOAuth oauth(QStringLiteral("https://q.example"), "id", "secret");
        QCOMPARE(oauth.api_url(path), url);
    }

    void response_json_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QJsonValue>("json");
        QTest::addRow("object") << QByteArray(R"({"a": 1})") << QJsonValue(QJsonObject{{"a", 1}});
        QTest::addRow("array") << QByteArray("[1]") << QJsonValue(QJsonArray{1});
        QTest::addRow("string") << QByteArray(R"("x")") << QJsonValue("x");
        QTest::addRow("number") << QByteArray("42") << QJsonValue(42);
        QTest::addRow("boolean") << QByteArray("true") << QJsonValue(true);
        // An empty or unreadable body gives JSON null and not an undefined value, so the two cases
        // look alike to callers.
        QTest::addRow("empty body") << QByteArray() << QJsonValue(QJsonValue::Null);
        QTest::addRow("not JSON") << QByteArray("<html></html>") << QJsonValue(QJsonValue::Null);
        // Put in brackets, this text would be a valid array of two, so a parser that accepts bare
        // values by wrapping them must still turn it down.
        QTest::addRow("two values") << QByteArray("1,2") << QJsonValue(QJsonValue::Null);
    }
    void response_json()
    {
        QFETCH(QByteArray, body);
        QFETCH(QJsonValue, json);
        const QRLOAuthResponse response(201, body);
        QCOMPARE(response.status_code(), qint64(201));
        QCOMPARE(response.json(), json);
    }

    void error_values_are_created_once()
    {
        for (int code = 0; code <= 3; ++code) {
            const QRLError &error = qrl_oauth_error(QRLOAuthErrorCode(code));
            // Compares addresses and not contents: two calls with the same code must return the
            // very same object.
            QVERIFY(&error == &qrl_oauth_error(QRLOAuthErrorCode(code)));
            QVERIFY(error.is(QRLOAuthErrorDomain, code));
        }
    }

    // QtTest runs this before the first test function, wherever it is declared, so the service is
    // up for all of them.
    void initTestCase() { QVERIFY2(service.start(), qPrintable(service.error())); }

    void token_request_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("error_code"); // -1: success
        QTest::addRow("good credentials") << "demo"
                                          << "demo" << -1;
        QTest::addRow("wrong password") << "demo"
                                        << "wrong" << int(QRLOAuthErrorInvalidCredentials);
        // The service rejects this account, which does not matter here: the row is there for the
        // recorded form, where the user name must come back intact after escaping.
        QTest::addRow("user name needing escapes")
            << "a b+c"
            << "p/w~[]" << int(QRLOAuthErrorInvalidCredentials);
    }
    void token_request()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(int, error_code);
        QVERIFY(service.clear_request_log());
        auto oauth = client();
        oauth->set_access_token(QStringLiteral("earlier token"));
        // Created after the earlier token was set, so that change is not counted.
        QSignalSpy token_changes(oauth.get(), &QRLOAuth::access_token_changed);
        Outcome outcome;
        oauth->obtain_access_token_with_username(username, password, outcome.token_success(),
                                                 outcome.failure());
        QCOMPARE(outcome.calls, 0); // never before the request has gone out
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 15000);
        QVERIFY(outcome.on_main_thread);
        QVERIFY(outcome.response);

        if (error_code < 0) {
            QVERIFY(!outcome.error);
            QCOMPARE(outcome.response->status_code(), qint64(200));
            QVERIFY(!outcome.token.isEmpty());
            // The token handed to the handler must also be the one the client keeps for later
            // requests.
            QCOMPARE(oauth->access_token(), outcome.token);
        } else {
            QVERIFY(outcome.error);
            QVERIFY(outcome.error->is(QRLOAuthErrorDomain, error_code));
            QCOMPARE(outcome.response->status_code(), qint64(401));
            QVERIFY(oauth->access_token().isNull());
        }
        // One change in either case: from the earlier token to the new one, or from the earlier
        // token to null. Clearing first and then setting would count as two.
        QCOMPARE(token_changes.count(), 1);

        // What went on the wire, as the service recorded it.
        const QJsonArray requests = log_for(service, "/oauth/token");
        QCOMPARE(requests.size(), 1);
        const QJsonValue entry = requests.first();
        QCOMPARE(entry["method"].toString(), QStringLiteral("POST"));
        // The service masks the password in its log, so this shows the fields and their order but
        // not whether the password was sent correctly.
        QCOMPARE(form_of(entry),
                 (QStringList{"grant_type=password", "username=" + username, "password=[FILTERED]",
                              "scope=public boxes public_keys user push web"}));
        // Rebuilds the body to compare its length, which also covers the masked password. For
        // "demo" and "demo" it is 102 bytes: 19, 13, 13 and 54 for the four fields, plus three
        // '&'.
        const QByteArray body = qrl_form_body({{"grant_type", "password"},
                                               {"username", username},
                                               {"password", password},
                                               {"scope", QRLOAuth::SCOPES}});
        QCOMPARE(entry["body_bytes"].toInt(), body.size());
        // A token request identifies the client with Basic authentication, even while an earlier
        // bearer token is still set.
        QCOMPARE(entry["authorization"].toString(), QStringLiteral("Basic"));
        QCOMPARE(entry["basic_user"].toString(), QRLDevService::client_id);
        const QJsonObject headers = entry["headers"].toObject();
        QCOMPARE(headers["content-type"].toString(),
                 QStringLiteral("application/x-www-form-urlencoded; charset=utf-8"));
        QCOMPARE(headers["accept"].toString(), QStringLiteral("application/json"));
        QCOMPARE(headers["user-agent"].toString(), USER_AGENT);
    }

    void token_answer_without_token_is_a_failure()
    {
        // Makes the service answer the next token request with status 200 but without a token.
        QVERIFY(service.fail_next_requests(1, 200, "/oauth/token"));
        auto oauth = client();
        oauth->set_access_token(QStringLiteral("earlier token"));
        Outcome outcome;
        oauth->obtain_access_token_with_username("demo", "demo", outcome.token_success(),
                                                 outcome.failure());
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 15000);
        // The code is UnexpectedStatus although the status is 200: what counts is that no token
        // came back. The first operand keeps an empty error from being dereferenced.
        QVERIFY(outcome.error &&
                outcome.error->is(QRLOAuthErrorDomain, QRLOAuthErrorUnexpectedStatus));
        QCOMPARE(outcome.response->status_code(), qint64(200));
        QVERIFY(oauth->access_token().isNull());
    }

    void token_request_without_answer_clears_the_token()
    {
        auto oauth = client(closed_port_host());
        oauth->set_access_token(QStringLiteral("earlier token"));
        Outcome outcome;
        oauth->obtain_access_token_with_username("demo", "demo", outcome.token_success(),
                                                 outcome.failure());
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 15000);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->domain, QRLTransportErrorDomain);
        QVERIFY(!outcome.error->message.isEmpty());
        // A response object is passed even though no answer arrived; status 0 marks that case.
        QCOMPARE(outcome.response->status_code(), qint64(0));
        QVERIFY(!outcome.response->has_json());
        QVERIFY(oauth->access_token().isNull());
    }

    // An answer cut short after its headers, or a 2xx answer whose body Qt cannot decode, is
    // no answer: a transport failure, never a success with a partial or empty body.
    void broken_answer_is_a_transport_failure_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("token_request");
        // The head promises more bytes than are sent before the connection closes.
        const QByteArray cut_short = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 100\r\nConnection: close\r\n\r\n"
                                     "{\"access_token\": \"cut\", \"boxes\": [";
        // The length matches the body, so the answer arrives whole and only the decoding can fail.
        const QByteArray bad_gzip = answer("200 OK",
                                           "Content-Type: application/json\r\n"
                                           "Content-Encoding: gzip\r\n",
                                           "this is not gzip data at all");
        QTest::addRow("cut short, token request") << cut_short << true;
        QTest::addRow("cut short, api request") << cut_short << false;
        QTest::addRow("undecodable gzip, token request") << bad_gzip << true;
        QTest::addRow("undecodable gzip, api request") << bad_gzip << false;
    }
    void broken_answer_is_a_transport_failure()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, token_request);
        Outcome outcome;
        const auto oauth = send_once(answer, token_request, QStringLiteral("/boxes"), outcome);
        // Null means that the peer could not listen, so no request was made.
        QVERIFY(oauth);
        QCOMPARE(outcome.calls, 1);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->domain, QRLTransportErrorDomain);
        // The head did say 200, but a status without its complete body is not passed on.
        QCOMPARE(outcome.response->status_code(), qint64(0));
        QVERIFY(!outcome.response->has_json());
        // The token request clears the token without an answer; an API request keeps it.
        QCOMPARE(oauth->access_token().isNull(), token_request);
    }

    // A 2xx answer that is not JSON is no success, for every call: a maintenance page, a gzip
    // stream cut short with a matching length, broken chunked framing (both arrive without a
    // network error, as the start of the JSON), an encoding the app cannot read.
    void unusable_answer_is_a_failure_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("token_request");
        QTest::addColumn<QString>("message");
        const QByteArray page =
            answer("200 OK", "Content-Type: text/html\r\n", "<html>Down for maintenance</html>");
        // {"public_key": {"id": 5, "key": "ssh-ed25519 AAAA"}} in gzip, without its last 12 bytes.
        const QByteArray cut_gzip = answer(
            "200 OK", "Content-Type: application/json\r\nContent-Encoding: gzip\r\n",
            QByteArray::fromHex("1f8b0800000000000203ab562a284dcac94c8ecf4ead54b252a856ca4c0152a6"
                                "3a0a4a1001a5e2e20cddd414235353434b05472050"));
        const QByteArray json = R"({"access_token": "t", "public_key": {"id": 5}})";
        // The first chunk is correct: "10" is hexadecimal for 16, the length of the text up to and
        // including the first colon. The next size, "ZZ", is not a number, so the reader has to
        // stop there with only the start of the JSON.
        const QByteArray bad_chunks =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
            "chunked\r\nConnection: close\r\n\r\n10\r\n" +
            json.left(16) + "\r\nZZ\r\n" + json.mid(16) + "\r\n0\r\n\r\n";
        // The body is readable JSON, so the name of the encoding is the only thing that can make
        // this a failure.
        const QByteArray unknown_encoding = answer(
            "200 OK", "Content-Type: application/json\r\nContent-Encoding: x-custom\r\n", json);
        QTest::addRow("HTML page, api request") << page << false << "text/html, not JSON";
        QTest::addRow("HTML page, token request") << page << true << "text/html, not JSON";
        QTest::addRow("gzip cut short") << cut_gzip << false << "not complete JSON";
        QTest::addRow("broken chunks") << bad_chunks << false << "not complete JSON";
        QTest::addRow("unknown encoding, api request")
            << unknown_encoding << false << "encoded as \"x-custom\"";
        QTest::addRow("unknown encoding, token request")
            << unknown_encoding << true << "encoded as \"x-custom\"";
    }
    void unusable_answer_is_a_failure()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, token_request);
        QFETCH(QString, message);
        Outcome outcome;
        const auto oauth =
            send_once(answer, token_request, QStringLiteral("/public_keys"), outcome);
        QVERIFY(oauth);
        QCOMPARE(outcome.calls, 1);
        QVERIFY(outcome.error);
        // This code sets these answers apart from the transport failures above: here something
        // arrived complete as far as the network could tell, but was of no use.
        QVERIFY(outcome.error->is(QRLOAuthErrorDomain, QRLOAuthErrorUnexpectedAnswer));
        QVERIFY2(outcome.error->message.contains(message), qPrintable(outcome.error->message));
        // Unlike a transport failure, this one keeps the status the peer sent.
        QCOMPARE(outcome.response->status_code(), qint64(200));
        // As for any failed token request with an answer that has no token: none is kept.
        QCOMPARE(oauth->access_token().isNull(), token_request);
    }

    // Requests carry the client secret, the password or the bearer token: a redirect is followed
    // within the same origin only. A redirect to another port is refused before anything is sent
    // there.
    void redirects_stay_within_the_origin_data()
    {
        QTest::addColumn<QString>("verb"); // "token": the token request
        QTest::addColumn<QByteArray>("redirect");
        QTest::addColumn<bool>("same_origin");
        QTest::addRow("token POST 307, same origin") << "token" << QByteArray("307") << true;
        QTest::addRow("token POST 307, other port") << "token" << QByteArray("307") << false;
        QTest::addRow("api GET 302, same origin") << "get" << QByteArray("302") << true;
        QTest::addRow("api GET 302, other port") << "get" << QByteArray("302") << false;
        QTest::addRow("api PUT 307, other port") << "put" << QByteArray("307") << false;
    }
    void redirects_stay_within_the_origin()
    {
        QFETCH(QString, verb);
        QFETCH(QByteArray, redirect);
        QFETCH(bool, same_origin);
        // One body serves both kinds of request: the token request finds its access_token, and the
        // API request gets a JSON object.
        const QByteArray found = answer("200 OK", "Content-Type: application/json\r\n",
                                        R"({"access_token": "moved", "boxes": []})");
        LoopbackPeer other([found](const QByteArray &) { return found; });
        QString target; // set once the first peer's port is known
        // The captures are references, so `target` may still be empty here; it is read only when a
        // request arrives, after it has been set below. The check for "/moved" ends the chain,
        // since otherwise the peer would redirect to itself again and again.
        LoopbackPeer first([&](const QByteArray &request) {
            if (path_of(request).startsWith("/moved"))
                return found;
            return answer(redirect + " Moved", "Location: " + target.toUtf8() + "\r\n", {});
        });
        QVERIFY(first.isListening() && other.isListening());
        // Both peers have the same address and differ only in their port, which is enough to make
        // the other one a different origin.
        target = (same_origin ? first.host() : other.host()) + QStringLiteral("/moved");

        auto oauth = client(first.host());
        oauth->set_access_token(QStringLiteral("secret-bearer-token"));
        Outcome outcome;
        if (verb == "token")
            oauth->obtain_access_token_with_username("demo", "secret-password",
                                                     outcome.token_success(), outcome.failure());
        else
            oauth->request(verb, "/boxes/2/start", QRLRequestOptions{QRLFormFields{{"a", "1"}}},
                           outcome.success(), outcome.failure());
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 15000);

        if (same_origin) {
            QVERIFY(!outcome.error);
            QCOMPARE(outcome.response->status_code(), qint64(200));
            // Only requests are recorded, not the Location header sent back, so this text proves
            // that the redirect was followed.
            QVERIFY(first.received.contains("/moved"));
        } else {
            // Checked before the error, and printed on failure, because it would show exactly what
            // had leaked to the other port.
            QVERIFY2(other.received.isEmpty(), other.received.constData());
            QVERIFY(outcome.error);
            QVERIFY(
                outcome.error->is(QRLTransportErrorDomain, QNetworkReply::InsecureRedirectError));
            // The redirect's own status, 302 or 307, is not reported: a refused redirect counts as
            // no answer.
            QCOMPARE(outcome.response->status_code(), qint64(0));
        }
        // Shows that the first peer did get credentials, so the silence at the other peer is not
        // just a request that never carried any.
        QVERIFY(first.received.contains("Authorization: "));
    }

    void api_request_wire_format_data()
    {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QRLFormFields>("params");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("form");
        QTest::addColumn<int>("body_bytes");
        QTest::addColumn<bool>("form_content_type");
        // The parameters of a GET are dropped altogether: they appear neither in the body nor in
        // the query, and no form content type is sent.
        QTest::addRow("get ignores params")
            << "get"
            << "/boxes" << QRLFormFields{{"a", "1"}} << "GET" << QStringList{} << 0 << false;
        // A PUT without fields still declares the form content type, with a body of 0 bytes.
        QTest::addRow("put without options")
            << "put"
            << "/boxes/2/start" << QRLFormFields{} << "PUT" << QStringList{} << 0 << true;
        // "Post" must go out as "POST". The number 5 is left out together with its name, so only
        // the escaped key field remains, 33 bytes long.
        QTest::addRow("post skips a number")
            << "Post"
            << "/public_keys" << QRLFormFields{{"public_key[key]", "not a key"}, {"count", 5}}
            << "POST" << QStringList{"public_key[key]=not a key"}
            << int(qstrlen("public_key%5Bkey%5D=not%20a%20key")) << true;
    }
    void api_request_wire_format()
    {
        QFETCH(QString, verb);
        QFETCH(QString, path);
        QFETCH(QRLFormFields, params);
        QFETCH(QString, method);
        QFETCH(QStringList, form);
        QFETCH(int, body_bytes);
        QFETCH(bool, form_content_type);
        auto oauth = client();
        // Uses a token of the service itself, since requests without any token are never sent.
        oauth->set_access_token(service.access_token());
        QVERIFY(service.clear_request_log());
        Outcome outcome;
        oauth->request(verb, path, QRLRequestOptions{params}, outcome.success(), outcome.failure());
        // Only the fact that an answer came is checked, not whether it was a success: the service
        // may well refuse "not a key", and the request is recorded all the same.
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 15000);
        QVERIFY(outcome.on_main_thread);

        const QJsonArray requests = log_for(service, "/api/v0" + path);
        QCOMPARE(requests.size(), 1);
        const QJsonValue entry = requests.first();
        QCOMPARE(entry["method"].toString(), method);
        QVERIFY(entry["query"].toArray().isEmpty());
        QCOMPARE(form_of(entry), form);
        QCOMPARE(entry["body_bytes"].toInt(), body_bytes);
        QCOMPARE(entry["authorization"].toString(), QStringLiteral("Bearer"));
        const QJsonObject headers = entry["headers"].toObject();
        QCOMPARE(headers["accept"].toString(), QStringLiteral("application/json"));
        QCOMPARE(headers["user-agent"].toString(), USER_AGENT);
        // Checks absence as well as presence: a GET must not carry the header.
        QCOMPARE(headers.contains("content-type"), form_content_type);
        if (form_content_type)
            QCOMPARE(headers["content-type"].toString(),
                     QStringLiteral("application/x-www-form-urlencoded; charset=utf-8"));
    }

    void api_request_outcomes_data()
    {
        QTest::addColumn<int>("status");     // forced answer of the service, 0: none
        QTest::addColumn<int>("error_code"); // -1: success, -2: transport error
        QTest::addColumn<bool>("token_kept");
        // Status 0 forces nothing, so the service gives its normal answer to a valid token.
        QTest::addRow("success") << 0 << -1 << true;
        QTest::addRow("404") << 404 << int(QRLOAuthErrorUnexpectedStatus) << true;
        QTest::addRow("500") << 500 << int(QRLOAuthErrorUnexpectedStatus) << true;
        // Of the forced answers, this is the only one that costs the client its token; a 404 or a
        // 500 says nothing about the token and leaves it in place.
        QTest::addRow("401") << 401 << int(QRLOAuthErrorUnauthorized) << false;
    }
    void api_request_outcomes()
    {
        QFETCH(int, status);
        QFETCH(int, error_code);
        QFETCH(bool, token_kept);
        auto oauth = client();
        oauth->set_access_token(service.access_token());
        if (status)
            QVERIFY(service.fail_next_requests(1, status));
        Outcome outcome;
        oauth->request("get", "/boxes", {}, outcome.success(), outcome.failure());
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 15000);
        QVERIFY(outcome.response);
        if (error_code < 0) {
            QVERIFY(!outcome.error);
            QCOMPARE(outcome.response->status_code(), qint64(200));
            QVERIFY(outcome.response->json()["boxes"].isArray());
        } else {
            QVERIFY(outcome.error && outcome.error->is(QRLOAuthErrorDomain, error_code));
            // The status of a failed API request is passed on as sent, so callers can tell a 404
            // from a 500 although both have the same error code.
            QCOMPARE(outcome.response->status_code(), qint64(status));
        }
        QCOMPARE(!oauth->access_token().isNull(), token_kept);
    }

    // After a 401 the next request fails at once, on the caller's thread, and sends nothing.
    void revoked_token_then_no_token()
    {
        auto oauth = client();
        oauth->set_access_token(service.access_token());
        // The client is not told: it still holds the token and learns of the loss only from the
        // 401 to its next request. The count must be above 0, or there would have been nothing to
        // revoke.
        QVERIFY(service.revoke_tokens("demo") > 0);
        Outcome first;
        oauth->request("get", "/user", {}, first.success(), first.failure());
        QTRY_COMPARE_WITH_TIMEOUT(first.calls, 1, 15000);
        QVERIFY(first.error && first.error->is(QRLOAuthErrorDomain, QRLOAuthErrorUnauthorized));
        QVERIFY(oauth->access_token().isNull());

        // Taken after the first request was answered, so that one is already included.
        const int logged = service.request_log().size();
        Outcome second;
        oauth->request("get", "/user", {}, second.success(), second.failure());
        QCOMPARE(second.calls, 1); // before request() returned
        QVERIFY(second.error && second.error->is(QRLOAuthErrorDomain, QRLOAuthErrorNoAccessToken));
        // Nothing was sent, so there is no response at all, in contrast to the status 0 of a
        // transport failure.
        QVERIFY(!second.response);
        // Gives queued events a turn, so that a request posted for later would get its chance to
        // start before the log is compared.
        QTest::qWait(0);
        QCOMPARE(service.request_log().size(), logged);
    }

    void requests_from_another_thread_answer_on_the_main_thread()
    {
        auto oauth = client();
        oauth->set_access_token(service.access_token());
        Outcome outcome;
        // The task takes a plain pointer because the unique_ptr cannot be copied into it; the
        // client stays owned here while the test waits for the answer.
        QRLOAuth *raw = oauth.get();
        QThreadPool::globalInstance()->start([raw, &outcome]() {
            raw->request("get", "/boxes", {}, outcome.success(), outcome.failure());
        });
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 15000);
        QVERIFY(!outcome.error);
        // The handlers are made and handed over on the pool thread, but must still be called on
        // the main one.
        QVERIFY(outcome.on_main_thread);
    }
};

QRL_TEST_MAIN(tst_QRLOAuth)
#include "tst_QRLOAuth.moc"
