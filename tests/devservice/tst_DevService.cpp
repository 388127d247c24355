// The service as a whole: start-up line, robustness against bad input, persistence across a
// restart, boxes reachable over SSH with keys registered through the API, clean shutdown.

#include "QRLDevService.h"
#include "QRLTestMain.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <csignal>
#include <memory>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// The account and boxes that the tests below count on. Box 40 is to come up running and box 41 to
// stay stopped until a test starts it, and bad_input_never_breaks_the_service() expects to find
// exactly these two.
QJsonObject seed()
{
    return QJsonObject{
        {"users",
         QJsonArray{QJsonObject{
             {"id", 5},
             {"username", "eve"},
             {"password", "correct horse battery"},
             {"email", "eve@example.test"},
             {"full_name", "Eve"},
             {"boxes",
              QJsonArray{QJsonObject{{"id", 40}, {"name", "dev"}, {"state", "running"}},
                         QJsonObject{{"id", 41}, {"name", "idle"}, {"state", "stopped"}}}}}}}};
}

// Account name for ssh to log in with. Under root it is the fixed name "quarlo", otherwise the
// account the test runs as; a uid without a passwd entry gives an empty string.
QString login_name()
{
    if (::getuid() == 0)
        return QStringLiteral("quarlo");
    const passwd *pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Makes an ed25519 key pair at path and path + ".pub" and hands back the public line in the form
// the API takes. *public_line is set only on success. The path must not exist yet, as ssh-keygen
// would ask before overwriting it.
bool make_key(const QString &path, QString *public_line)
{
    QProcess gen;
    // The empty passphrase after -N matters: ssh_true() runs ssh in batch mode, where nobody could
    // type one.
    gen.start("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "t@h", "-f", path});
    // waitForFinished() is also false when ssh-keygen could not be started, so a machine without
    // it makes the helper return false instead of reading a file that is not there.
    if (!gen.waitForFinished(30000) || gen.exitCode() != 0)
        return false;
    QFile pub(path + ".pub");
    if (!pub.open(QIODevice::ReadOnly))
        return false;
    *public_line = QString::fromUtf8(pub.readAll()).trimmed();
    return true;
}

// Exit code of `ssh ... true` with the key (255 when refused).
int ssh_true(int port, const QString &key)
{
    QProcess ssh;
    // The options cut ssh off from the machine it runs on: no user configuration, no other keys
    // from an agent, no prompts, no known_hosts file read or changed. The result then depends on
    // the given key alone, and a refused key ends in exit code 255 instead of a password prompt.
    ssh.start("ssh", {"-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o",
                      "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                      "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "-p",
                      QString::number(port), login_name() + "@127.0.0.1", "true"});
    // A hang or a failed start gives -1, which is neither the 0 nor the 255 the tests compare
    // with, so it cannot pass for "accepted" or "refused".
    if (!ssh.waitForFinished(30000)) {
        ssh.kill();
        ssh.waitForFinished();
        return -1;
    }
    return ssh.exitCode();
}

// True when a TCP connection to the port on the loopback address is established within 5 s.
// Nothing is sent, so this tells only that something listens there, not that it answers.
bool accepts_connections(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(5000);
}

// Sends raw bytes and returns what came back before the server answered or closed.
QByteArray raw_exchange(quint16 port, const QByteArray &bytes)
{
    // Unlike next_answer(), this serves one exchange per connection and keeps no rest for a later
    // call. An empty result means that no connection came about or that nothing was sent back.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(bytes);
    // This returns once some of the bytes are out. The rest of a large request is written while
    // waitForReadyRead() below runs, so an answer can be read before the whole request has been
    // sent.
    socket.waitForBytesWritten(5000);
    QByteArray answer;
    // The 3 s count for each wait, not for the whole exchange. The loop also ends when the server
    // closes, which is how an answer without a Content-Length is finished.
    while (socket.waitForReadyRead(3000)) {
        answer += socket.readAll();
        // Stop at the end of the first complete answer.
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (end < 0)
            continue;
        const auto m = QRegularExpression(QStringLiteral("Content-Length: (\\d+)"),
                                          QRegularExpression::CaseInsensitiveOption)
                           .match(QString::fromLatin1(answer.left(end)));
        // The 4 is the blank line that ends the header. With the header ending at 100 and a
        // Content-Length of 20, the answer is complete at 124 bytes.
        if (m.hasMatch() && answer.size() >= end + 4 + m.captured(1).toLongLong())
            break;
    }
    return answer;
}

// One whole answer taken from the front of *buffer, reading the socket as needed; empty when
// none comes within 15 s. A HEAD answer has no body, whatever its Content-Length says.
QByteArray next_answer(QTcpSocket &socket, QByteArray *buffer, bool head = false)
{
    // One deadline covers the whole call, so an answer that arrives in many small pieces does not
    // extend it.
    QDeadlineTimer deadline(15000);
    while (true) {
        *buffer += socket.readAll();
        // The buffer is looked at before waiting, because the previous read may already have
        // brought in this answer along with the one before it.
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end >= 0) {
            const auto m = QRegularExpression(QStringLiteral("Content-Length: (\\d+)"),
                                              QRegularExpression::CaseInsensitiveOption)
                               .match(QString::fromLatin1(buffer->left(end)));
            // Total size of the answer. With the header ending at 80 and a Content-Length of 25 it
            // is 80 + 4 + 25 = 109; for HEAD, or without a Content-Length, it is 84.
            const qsizetype size =
                end + 4 + (head || !m.hasMatch() ? 0 : m.captured(1).toLongLong());
            if (buffer->size() >= size) {
                const QByteArray answer = buffer->left(size);
                // Only this answer is taken out. What follows stays in the caller's buffer for the
                // next call, so the same buffer must be passed for as long as the connection is
                // used.
                buffer->remove(0, size);
                return answer;
            }
        }
        // Checked after the buffer, so an answer that came in just before the server closed is
        // still returned. A partial answer stays in the buffer and the result is empty.
        if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState)
            return {};
        socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

// The host keys a box's server offers, as ssh-keyscan prints them.
QByteArray host_key_of(int port)
{
    // Scans for three key types and returns the lines in sorted order, so two scans of the same
    // server compare equal whatever order the keys came in. Each line also names the port, so
    // equal results mean the same port as well.
    QProcess scan;
    scan.start("ssh-keyscan",
               {"-p", QString::number(port), "-t", "ed25519,rsa,ecdsa", "127.0.0.1"});
    if (!scan.waitForFinished(30000))
        return {};
    QByteArrayList lines = scan.readAllStandardOutput().split('\n');
    // Lines starting with '#' are ssh-keyscan's remarks about the server, not keys.
    lines.removeIf([](const QByteArray &line) { return line.isEmpty() || line.startsWith('#'); });
    std::sort(lines.begin(), lines.end());
    return lines.join('\n');
}

} // namespace

// Most tests share one running service and the access token from initTestCase(); those that need
// other options start a service of their own. Qt Test runs the slots in the order they are
// declared, and some rely on it: registered_key_opens_running_box_at_once() leaves one public key
// registered and box 41 stopped, which restart_keeps_everything() checks, and
// signals_stop_everything() has to stay last because it leaves the shared service stopped.
class TestDevService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before all other slots; when a check fails here, Qt Test skips the rest. The token is
    // checked for being empty because that is how access_token() reports a refused sign-in.
    void initTestCase()
    {
        QVERIFY2(service.start(seed()), qPrintable(service.error()));
        token = service.access_token("eve", "correct horse battery");
        QVERIFY(!token.isEmpty());
    }

    // Starts a service with an activity timeout of 7 s and reads the value back from the greeting
    // that a push client gets on connecting.
    void push_timeouts_are_options()
    {
        QRLDevService quick;
        QVERIFY2(quick.start({}, {"--push-activity-timeout-s", "7"}), qPrintable(quick.error()));
        QWebSocket socket;
        // The spy is in place before the socket is opened, so the greeting, which comes without
        // the client asking, cannot be missed.
        QSignalSpy received(&socket, &QWebSocket::textMessageReceived);
        socket.open(QUrl(quick.push_host() + "/app/" + QRLDevService::push_key +
                         "?protocol=7&client=test&version=1.0"));
        QVERIFY(received.wait(10000));
        const QJsonObject hello =
            QJsonDocument::fromJson(received.first().first().toString().toUtf8()).object();
        QCOMPARE(hello.value("event").toString(), QStringLiteral("pusher:connection_established"));
        // "data" is not an object but a string that holds JSON of its own, hence the second parse.
        QCOMPARE(QJsonDocument::fromJson(hello.value("data").toString().toUtf8())
                     .object()
                     .value("activity_timeout")
                     .toInt(),
                 7);
    }

    // Each row is a raw request and the status code that its answer must start with. An empty code
    // means that any answer will do, even none. The word TOKEN stands where the test puts the real
    // access token.
    void bad_input_never_breaks_the_service_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("expect");
        const QByteArray auth = "Authorization: Bearer TOKEN\r\n";
        // The explicit length of 14 takes in the literal's closing zero byte after the 13 bytes
        // written out, so the input ends in a NUL.
        QTest::addRow("not HTTP") << QByteArray("\x01\x02garbage\r\n\r\n", 14) << QByteArray();
        QTest::addRow("unknown route")
            << QByteArray("GET /wp-admin HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("404");
        QTest::addRow("wrong method")
            << QByteArray("DELETE /oauth/token HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("405");
        // The nine body bytes hold percent signs without two hex digits after them and a field
        // with an empty name. The token is valid, so the 400 is about the form and not about
        // signing in.
        QTest::addRow("broken form")
            << QByteArray("POST /api/v0/public_keys HTTP/1.1\r\nHost: x\r\n" + auth +
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 9\r\n\r\n%%%&=&%zz")
            << QByteArray("400");
        // %FF decodes to a byte that cannot occur in UTF-8, and the last % has no digits at all.
        // The length of 20 covers both.
        QTest::addRow("invalid UTF-8 in form")
            << QByteArray("POST /api/v0/public_keys HTTP/1.1\r\nHost: x\r\n" + auth +
                          "Content-Length: 20\r\n\r\npublic_key[key]=%FF%")
            << QByteArray("400");
        QTest::addRow("huge body")
            << QByteArray(
                   "POST /oauth/token HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n") +
                   QByteArray(3000000, 'a')
            << QByteArray("413");
        QTest::addRow("huge header") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nX-Big: ") +
                                            QByteArray(2000000, 'b') + QByteArray("\r\n\r\n")
                                     << QByteArray("413");
        // Past 100 header lines the HTTP layer would drop them all, Authorization with them.
        QByteArray headers;
        for (int i = 0; i < 98; ++i)
            headers += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray::number(i) + "\r\n";
        QTest::addRow("100 headers")
            << QByteArray("GET /api/v0/nowhere HTTP/1.1\r\nHost: x\r\n" + headers + auth + "\r\n")
            << QByteArray("404");
        QTest::addRow("101 headers")
            << QByteArray("GET /api/v0/nowhere HTTP/1.1\r\nHost: x\r\nX-One-More: 1\r\n" + headers +
                          auth + "\r\n")
            << QByteArray("431");
        QTest::addRow("bad JSON analytics")
            << QByteArray("POST /track/ HTTP/1.1\r\nHost: x\r\nContent-Length: "
                          "16\r\n\r\ndata=e30K%7B%7B%7B")
            << QByteArray("400");
    }

    // Sends one row's bytes, checks the answer if the row names a code, and then makes sure with
    // an ordinary API call that the shared service is still up and has its data.
    void bad_input_never_breaks_the_service()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, expect);
        // The match is case-sensitive, so the "token" in the /oauth/token paths is left alone.
        bytes.replace("TOKEN", token.toUtf8());
        const QByteArray answer = raw_exchange(service.http_port(), bytes);
        if (!expect.isEmpty()) {
            QVERIFY2(answer.startsWith("HTTP/1.1 " + expect), answer.left(200).constData());
            QVERIFY2(answer.contains("\"error\""), answer.constData());
        }
        QVERIFY(service.is_running());
        // Done after every row, also the one that expects no particular answer: a crash or lost
        // boxes would show here, with the row's name in the report.
        const auto r = service.api("GET", "/boxes", token);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json.value("boxes").toArray().size(), 2);
    }

    // "kept" is whether the connection must outlive the answer. HTTP/1.1 keeps it unless told to
    // close, HTTP/1.0 closes it unless told to keep it. The "TE, Close" row needs the header to be
    // read as a list and without regard to case.
    void connection_closes_when_the_client_asks_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("connection");
        QTest::addColumn<bool>("kept");
        QTest::addRow("HTTP/1.1") << QByteArray("HTTP/1.1") << QByteArray() << true;
        QTest::addRow("HTTP/1.1, close") << QByteArray("HTTP/1.1") << QByteArray("close") << false;
        QTest::addRow("HTTP/1.1, Close among others")
            << QByteArray("HTTP/1.1") << QByteArray("TE, Close") << false;
        QTest::addRow("HTTP/1.0") << QByteArray("HTTP/1.0") << QByteArray() << false;
        QTest::addRow("HTTP/1.0, keep-alive")
            << QByteArray("HTTP/1.0") << QByteArray("Keep-Alive") << true;
    }

    void connection_closes_when_the_client_asks()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, connection);
        QFETCH(bool, kept);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, service.http_port());
        QVERIFY(socket.waitForConnected(10000));
        QByteArray request = "GET /nowhere " + version + "\r\nHost: x\r\n";
        if (!connection.isEmpty())
            request += "Connection: " + connection + "\r\n";
        socket.write(request + "\r\n");
        QByteArray buffer;
        const QByteArray answer = next_answer(socket, &buffer);
        QVERIFY2(answer.startsWith("HTTP/1.1 404"), answer.constData());
        // The header must agree with what happens next: "Connection: close" is there exactly when
        // the connection is to be closed.
        QCOMPARE(answer.contains("\r\nConnection: close\r\n"), !kept);
        if (!kept) {
            // The state is looked at first because the close may already have been noticed while
            // the answer was read, and waitForDisconnected() returns false on a socket that is no
            // longer connected.
            QVERIFY(socket.state() == QAbstractSocket::UnconnectedState ||
                    socket.waitForDisconnected(15000));
            return;
        }
        // A second request is the proof that the connection was really kept and did not merely
        // lack the close header.
        socket.write("GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY(next_answer(socket, &buffer).startsWith("HTTP/1.1 404"));
    }

    void head_answers_like_get_without_body()
    {
        // The GET gives the body size that the HEAD answer must announce in its Content-Length.
        const auto get = service.api("GET", "/user", token);
        QCOMPARE(get.status, 200);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, service.http_port());
        QVERIFY(socket.waitForConnected(10000));
        // The next answer on the connection follows right after the HEAD answer's header.
        socket.write("HEAD /api/v0/user HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                     token.toUtf8() + "\r\n\r\n");
        QByteArray buffer;
        // With head set, next_answer() takes the header only. If the service did send a body, it
        // would stay in the buffer and the next answer would not start with "HTTP/1.1 404".
        const QByteArray head = next_answer(socket, &buffer, true);
        QVERIFY2(head.startsWith("HTTP/1.1 200"), head.constData());
        QVERIFY2(head.contains("Content-Length: " + QByteArray::number(get.body.size())),
                 head.constData());
        socket.write("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
        const QByteArray next = next_answer(socket, &buffer);
        QVERIFY2(next.startsWith("HTTP/1.1 404"), next.constData());
    }

    // An upgrade request on the HTTP port is turned down with a plain 404, and the connection is
    // then closed.
    void upgrade_request_gets_one_answer()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, service.http_port());
        QVERIFY(socket.waitForConnected(10000));
        socket.write("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
        // Waiting for the close before reading makes the count below final: a second answer could
        // not arrive later. What was received stays readable after the disconnect.
        QVERIFY(socket.waitForDisconnected(15000));
        const QByteArray answers = socket.readAll();
        QVERIFY2(answers.startsWith("HTTP/1.1 404"), answers.constData());
        QCOMPARE(answers.count("HTTP/1.1 "), 1);
    }

    void answers_keep_the_order_of_requests()
    {
        // The password check of the first is done off the event loop; the second, sent on the
        // same connection before the first is answered, is answered after it.
        const QByteArray form =
            QRLDevService::form_encode({{"grant_type", "password"},
                                        {"username", "eve"},
                                        {"password", "correct horse battery"},
                                        {"client_id", QRLDevService::client_id},
                                        {"client_secret", QRLDevService::client_secret}});
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, service.http_port());
        QVERIFY(socket.waitForConnected(10000));
        // Both requests go out in one write. The second begins right after the form, so the
        // service has to find the boundary from the Content-Length.
        socket.write("POST /oauth/token HTTP/1.1\r\nHost: x\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     QByteArray::number(form.size()) + "\r\n\r\n" + form +
                     "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray buffer;
        const QByteArray first = next_answer(socket, &buffer);
        QVERIFY2(first.startsWith("HTTP/1.1 200") && first.contains("\"access_token\""),
                 first.constData());
        // If the quick 404 had overtaken the token answer, the check on the first answer would
        // already have failed.
        const QByteArray second = next_answer(socket, &buffer);
        QVERIFY2(second.startsWith("HTTP/1.1 404"), second.constData());
    }

    // Uses its own service with limits of one second for both idle connections and access tokens,
    // since the shared token would not survive such a lifetime.
    void idle_connections_and_expired_tokens_are_dropped()
    {
        QRLDevService quick;
        QVERIFY2(quick.start(seed(),
                             {"--http-idle-timeout-ms", "1000", "--access-token-lifetime-s", "1"}),
                 qPrintable(quick.error()));
        QTcpSocket idle;
        idle.connectToHost(QHostAddress::LocalHost, quick.http_port());
        QVERIFY(idle.waitForConnected(10000));
        // The client has sent nothing and does not close, so the disconnect can only come from the
        // service. The 15 s leave room for a slow machine.
        QVERIFY(idle.waitForDisconnected(15000));

        // An expired token is refused, and leaves the saved state at the next sign-in.
        const QString old = quick.access_token("eve", "correct horse battery");
        QVERIFY(!old.isEmpty());
        // The macro evaluates the call anew on each try, so the token is presented again until its
        // second is over and the answer turns to 401.
        QTRY_COMPARE_WITH_TIMEOUT(quick.api("GET", "/user", old).status, 401, 15000);
        const QString fresh = quick.access_token("eve", "correct horse battery");
        QVERIFY(!fresh.isEmpty());
        QFile state(QDir(quick.data_dir()).filePath("state.json"));
        QVERIFY(state.open(QIODevice::ReadOnly));
        // The saved tokens are keyed by the hex SHA-256 of the token, not by the token itself, so
        // the test has to hash both tokens to look them up. The file is read straight after the
        // sign-in, which must therefore have saved it before answering.
        const QJsonObject tokens =
            QJsonDocument::fromJson(state.readAll()).object().value("tokens").toObject();
        auto digest = [](const QString &t) {
            return QString::fromLatin1(
                QCryptographicHash::hash(t.toUtf8(), QCryptographicHash::Sha256).toHex());
        };
        QVERIFY(!tokens.contains(digest(old)));
        QVERIFY(tokens.contains(digest(fresh)));
    }

    // Each row starts a request that stays unfinished and names the bytes to feed it with. "head"
    // lacks the blank line that ends the header; "body" promises 1000 bytes and begins with 11.
    void slow_requests_get_a_deadline_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("trickle");
        QTest::addRow("head") << QByteArray("GET /api/v0/user HTTP/1.1\r\nHost: x\r\n")
                              << QByteArray("X-Slow: 1\r\n");
        QTest::addRow("body") << QByteArray("POST /oauth/token HTTP/1.1\r\nHost: x\r\n"
                                            "Content-Length: 1000\r\n\r\ngrant_type=")
                              << QByteArray("p");
    }

    void slow_requests_get_a_deadline()
    {
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, trickle);
        QRLDevService quick;
        QVERIFY2(quick.start(seed(), {"--http-request-timeout-ms", "1000"}),
                 qPrintable(quick.error()));
        QTcpSocket slow;
        slow.connectToHost(QHostAddress::LocalHost, quick.http_port());
        QVERIFY(slow.waitForConnected(10000));
        slow.write(start);
        // A byte now and then keeps a connection from being idle, not the request from its
        // deadline.
        QByteArray answer;
        // Bounds the test if the service never gives up. At one write per 200 ms there are about
        // 100 rounds in 20 s, so the "body" row reaches some 111 of its 1000 bytes and cannot
        // complete by itself.
        QDeadlineTimer give_up(20000);
        while (slow.state() == QAbstractSocket::ConnectedState && !give_up.hasExpired()) {
            slow.write(trickle);
            slow.waitForReadyRead(200);
            answer += slow.readAll();
        }
        // Picks up what arrived together with the disconnect, after the last read in the loop.
        answer += slow.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 408 "), answer.constData());
        QVERIFY(answer.contains("Connection: close"));
        // Fails when the loop ended through give_up rather than through the service closing the
        // connection.
        QVERIFY(slow.state() != QAbstractSocket::ConnectedState);
        // A request that arrives in time is answered as ever.
        QCOMPARE(
            quick.api("GET", "/user", quick.access_token("eve", "correct horse battery")).status,
            200);
    }

    // With 5 connections in total and 3 per peer, the test fills first one peer's share and then
    // the total, and checks that each limit refuses on its own.
    void connections_are_capped_in_total_and_per_peer()
    {
        QRLDevService quick;
        QVERIFY2(quick.start(seed(), {"--max-connections", "5", "--max-connections-per-peer", "3"}),
                 qPrintable(quick.error()));
        // Keeps every socket open, since a destroyed one would free its place. Sockets cannot be
        // moved, so the vector holds pointers, which also keeps references to them valid while it
        // grows.
        std::vector<std::unique_ptr<QTcpSocket>> held;
        // What a new connection from the address gets without sending anything: a 503 at
        // once, or nothing (admitted; it may then send a request).
        auto open_from = [&](const char *address) {
            auto socket = std::make_unique<QTcpSocket>();
            // Binding to another 127.0.0.x address before connecting makes the service see a
            // different peer; port 0 lets the system choose the port.
            socket->bind(QHostAddress(QString::fromLatin1(address)), 0);
            socket->connectToHost(QHostAddress::LocalHost, quick.http_port());
            socket->waitForConnected(10000);
            socket->waitForReadyRead(1000);
            const QByteArray answer = socket->readAll();
            held.push_back(std::move(socket));
            return answer;
        };
        for (int i = 0; i < 3; ++i)
            QCOMPARE(open_from("127.0.0.1"), QByteArray());
        const QByteArray refused = open_from("127.0.0.1");
        QVERIFY2(refused.startsWith("HTTP/1.1 503 ") && refused.contains("too_many_connections"),
                 refused.constData());
        // Another peer still gets in, up to the total.
        QCOMPARE(open_from("127.0.0.2"), QByteArray());
        QCOMPARE(open_from("127.0.0.3"), QByteArray());
        // This address has no connection yet, so only the total can refuse it: 3 + 1 + 1 = 5 are
        // already in.
        QVERIFY(open_from("127.0.0.4").startsWith("HTTP/1.1 503 "));
        QTcpSocket &admitted = *held.at(4);
        admitted.write("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray buffer;
        QVERIFY(next_answer(admitted, &buffer).startsWith("HTTP/1.1 404"));

        // A connection that ends makes room.
        held.at(0)->abort();
        // The service learns of the closed connection a little later, so opening is tried again
        // until one attempt is admitted. Refused attempts are added to held as well.
        QVERIFY(QTest::qWaitFor([&] { return open_from("127.0.0.1").isEmpty(); }, 10000));
    }

    void registered_key_opens_running_box_at_once()
    {
        QTemporaryDir dir;
        QString mine, other;
        QVERIFY(make_key(dir.filePath("mine"), &mine));
        QVERIFY(make_key(dir.filePath("other"), &other));
        // Polled because the box may still be starting; only then is its port worth reading.
        QTRY_COMPARE_WITH_TIMEOUT(box(40).value("state").toString(), QStringLiteral("running"),
                                  15000);
        const int port = box(40).value("port").toInt();
        // The refusal before registering shows that the success further down comes from the
        // registered key and not from a server that lets everyone in.
        QCOMPARE(ssh_true(port, dir.filePath("mine")), 255);
        QCOMPARE(service.api("POST", "/public_keys", token, {{"public_key[key]", mine}}).status,
                 201);
        // Tried once, without polling: the key must work as soon as the 201 is back.
        QCOMPARE(ssh_true(port, dir.filePath("mine")), 0);
        QCOMPARE(ssh_true(port, dir.filePath("other")), 255);

        // A box started through the API accepts the key too; after stop its port is closed.
        QCOMPARE(service.api("PUT", "/boxes/41/start", token).status, 202);
        // The 202 only says that the start was accepted, so the state is polled before the port is
        // read.
        QTRY_COMPARE_WITH_TIMEOUT(box(41).value("state").toString(), QStringLiteral("running"),
                                  15000);
        const int port41 = box(41).value("port").toInt();
        QCOMPARE(ssh_true(port41, dir.filePath("mine")), 0);
        QCOMPARE(service.api("PUT", "/boxes/41/stop", token).status, 202);
        // Not polled, so the port must be closed by the time the stop request has been answered.
        QVERIFY(!accepts_connections(port41));
    }

    void one_service_per_data_dir()
    {
        QProcess second;
        // Both ports are given as 0 so that the data directory is the one thing the two processes
        // compete for.
        second.start(QRLDevService::executable(),
                     {"--http-port", "0", "--push-port", "0", "--data-dir", service.data_dir()});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 2);
        QVERIFY(second.readAllStandardError().contains("in use by another quarlo-devservice"));
        QVERIFY(second.readAllStandardOutput().isEmpty()); // no ready line
        // The refused second process must not have disturbed the first.
        QCOMPARE(service.api("GET", "/user", token).status, 200);
    }

    void restart_keeps_everything()
    {
        const QByteArray host_key = host_key_of(box(40).value("port").toInt());
        QVERIFY(!host_key.isEmpty());
        const QJsonArray keys =
            service.api("GET", "/public_keys", token).json.value("public_keys").toArray();
        // This is the key from registered_key_opens_running_box_at_once(); run by itself, this
        // test finds no key and fails here.
        QCOMPARE(keys.size(), 1);
        const QJsonObject before = box(40);
        QVERIFY(service.restart());
        QCOMPARE(service.exit_code(), 0);
        // The token issued before the restart still works; nothing else changed.
        QCOMPARE(service.api("GET", "/public_keys", token).json.value("public_keys").toArray(),
                 keys);
        QCOMPARE(service.api("GET", "/user", token)
                     .json.value("user")
                     .toObject()
                     .value("username")
                     .toString(),
                 QStringLiteral("eve"));
        QCOMPARE(box(41).value("state").toString(), QStringLiteral("stopped"));
        // The whole object is compared, so a change in any field of the box fails the test, not
        // just one in its state or port.
        QCOMPARE(box(40), before); // running again, same port
        QCOMPARE(host_key_of(box(40).value("port").toInt()), host_key);
        QVERIFY(!service.access_token("eve", "correct horse battery").isEmpty());
        // The counterpart to the line above: after the restart passwords are still checked, not
        // just accepted.
        QVERIFY(service.access_token("eve", "wrong").isEmpty());
    }

    // Reads the state file as plain bytes and looks for the access token, the password and the
    // client secret. The file must also not be readable for the group or for others.
    void no_secret_stored_in_the_clear()
    {
        QFile state(QDir(service.data_dir()).filePath("state.json"));
        QVERIFY(state.open(QIODevice::ReadOnly));
        const QByteArray text = state.readAll();
        for (const QString &secret :
             {token, QStringLiteral("correct horse battery"), QRLDevService::client_secret})
            QVERIFY2(!text.contains(secret.toUtf8()), qPrintable(secret));
        QCOMPARE(state.permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    }

    void signals_stop_everything()
    {
        // Read while the service is up, since box() asks the API and would return an empty object
        // after the stop.
        const int port = box(40).value("port").toInt();
        QVERIFY(accepts_connections(port));
        const quint16 http = service.http_port();
        service.stop();
        QCOMPARE(service.exit_code(), 0);
        QVERIFY(!accepts_connections(port));
        QVERIFY(!accepts_connections(http));

        // SIGINT (Ctrl-C when run by hand) does the same.
        QVERIFY(service.restart());
        // The port from before the stop is used again, as a running box keeps its port across a
        // restart.
        QVERIFY(accepts_connections(port));
        QCOMPARE(::kill(pid_t(service.pid()), SIGINT), 0);
        // kill() returns before the process has dealt with the signal, so the HTTP port is polled
        // until it is closed.
        QTRY_VERIFY_WITH_TIMEOUT(!accepts_connections(service.http_port()), 10000);
        service.stop();
        QCOMPARE(service.exit_code(), 0);
        QVERIFY(!accepts_connections(port));
    }

private:
    // Asks the API on every call, so it can be polled for a change of state. An unknown id or a
    // failed request gives an empty object, whose port then reads as 0.
    QJsonObject box(int id)
    {
        for (const auto &v : service.api("GET", "/boxes", token).json.value("boxes").toArray())
            if (v.toObject().value("id").toInt() == id)
                return v.toObject();
        return {};
    }

    QRLDevService service;
    // Issued once in initTestCase() and used across the restarts too, which is how
    // restart_keeps_everything() shows that saved tokens stay valid.
    QString token;
};

QRL_TEST_MAIN(TestDevService)
#include "tst_DevService.moc"
