// Contract of the service's machine-facing routes, over real HTTP against the running service.

#include "QRLDevService.h"
#include "QRLTestMain.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>

namespace {

QJsonObject two_user_seed()
{
    return QJsonObject{
        {"users",
         QJsonArray{
             QJsonObject{
                 {"id", 12},
                 {"username", "ada"},
                 {"password", "pw ada+1"},
                 {"email", "ada@example.test"},
                 {"full_name", "Ada L."},
                 {"boxes",
                  QJsonArray{QJsonObject{{"id", 7}, {"name", "web"}, {"state", "stopped"}},
                             QJsonObject{{"id", 8}, {"name", "odd"}, {"state", "suspended"}}}}},
             QJsonObject{{"id", 13},
                         {"username", "bob"},
                         {"password", "pw bob"},
                         {"email", "bob@example.test"},
                         {"boxes", QJsonArray{QJsonObject{
                                       {"id", 9}, {"name", "bobs"}, {"state", "stopped"}}}}},
         }}};
}

QByteArray basic(const QString &id, const QString &secret)
{
    return "Basic " + (id + QLatin1Char(':') + secret).toUtf8().toBase64();
}

// A fresh key pair made by ssh-keygen; returns the public key line and its MD5 fingerprint as
// ssh-keygen prints it.
bool make_key(const QString &type, const QString &dir, QString *line, QString *fingerprint)
{
    const QString path = dir + QStringLiteral("/key-") + type;
    QProcess gen;
    gen.start(QStringLiteral("ssh-keygen"),
              {"-q", "-t", type, "-N", "", "-C", "test@host", "-f", path});
    if (!gen.waitForFinished(30000) || gen.exitCode() != 0)
        return false;
    QFile pub(path + QStringLiteral(".pub"));
    if (!pub.open(QIODevice::ReadOnly))
        return false;
    *line = QString::fromUtf8(pub.readAll()).trimmed();
    QProcess fp;
    fp.start(QStringLiteral("ssh-keygen"),
             {"-l", "-E", "md5", "-f", path + QStringLiteral(".pub")});
    if (!fp.waitForFinished(30000))
        return false;
    // "256 MD5:aa:bb:... test@host (ED25519)"
    const QString out = QString::fromUtf8(fp.readAllStandardOutput());
    *fingerprint = out.section(QLatin1Char(' '), 1, 1).mid(4);
    return fingerprint->size() == 47;
}

} // namespace

class TestDevApiRoutes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(service.start(two_user_seed()), qPrintable(service.error()));
        ada = service.access_token(QStringLiteral("ada"), QStringLiteral("pw ada+1"));
        bob = service.access_token(QStringLiteral("bob"), QStringLiteral("pw bob"));
        QVERIFY(!ada.isEmpty());
        QVERIFY(!bob.isEmpty());
    }

    void token_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("auth");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QByteArray good = basic(QRLDevService::client_id, QRLDevService::client_secret);
        const QByteArray form = "grant_type=password&username=ada&password=pw%20ada%2B1&scope=" +
                                QRLDevService::scope.toUtf8().toPercentEncoding();
        QTest::addRow("password grant") << QByteArray("POST") << good << form << 200 << "";
        QTest::addRow("client in form fields")
            << QByteArray("POST") << QByteArray()
            << form + "&client_id=quarlo-desktop-dev&client_secret=quarlo-desktop-dev-secret" << 200
            << "";
        QTest::addRow("wrong password")
            << QByteArray("POST") << good
            << QByteArray("grant_type=password&username=ada&password=nope") << 401
            << "invalid_grant";
        QTest::addRow("unknown user")
            << QByteArray("POST") << good
            << QByteArray("grant_type=password&username=zed&password=pw") << 401 << "invalid_grant";
        QTest::addRow("wrong client secret")
            << QByteArray("POST") << basic(QRLDevService::client_id, "x") << form << 401
            << "invalid_client";
        QTest::addRow("unknown client")
            << QByteArray("POST") << basic("other", QRLDevService::client_secret) << form << 401
            << "invalid_client";
        QTest::addRow("no client")
            << QByteArray("POST") << QByteArray() << form << 401 << "invalid_client";
        QTest::addRow("other grant type")
            << QByteArray("POST") << good << QByteArray("grant_type=client_credentials") << 400
            << "unsupported_grant_type";
        QTest::addRow("no grant type")
            << QByteArray("POST") << good << QByteArray("username=ada&password=pw") << 400
            << "invalid_request";
        QTest::addRow("no password")
            << QByteArray("POST") << good << QByteArray("grant_type=password&username=ada") << 400
            << "invalid_request";
        QTest::addRow("unknown scope")
            << QByteArray("POST") << good
            << QByteArray(
                   "grant_type=password&username=ada&password=pw%20ada%2B1&scope=boxes%20root")
            << 400 << "invalid_scope";
        QTest::addRow("malformed form")
            << QByteArray("POST") << good << QByteArray("grant_type=%zz&username") << 400
            << "invalid_request";
        QTest::addRow("GET") << QByteArray("GET") << good << QByteArray() << 405
                             << "method_not_allowed";
    }

    void token()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, auth);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        QRLDevService::Headers headers{{"Content-Type", "application/x-www-form-urlencoded"}};
        if (!auth.isEmpty())
            headers.append({"Authorization", auth});
        const auto r = raw(method, QStringLiteral("/oauth/token"), body, headers);
        QCOMPARE(r.status, status);
        if (status == 200) {
            QCOMPARE(r.json.value("token_type").toString(), QStringLiteral("bearer"));
            QCOMPARE(r.json.value("scope").toString(), QRLDevService::scope);
            const QString token = r.json.value("access_token").toString();
            // At least 128 random bits, and it works at once.
            QVERIFY(token.size() >= 22);
            QCOMPARE(service.api("GET", "/user", token).status, 200);
        } else {
            QCOMPARE(r.json.value("error").toString(), error);
        }
    }

    void api_needs_valid_token_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        for (const auto &[method, path] :
             QList<QPair<QByteArray, QString>>{{"GET", "/boxes"},
                                               {"PUT", "/boxes/7/start"},
                                               {"GET", "/user"},
                                               {"GET", "/user/sign_in_token"},
                                               {"GET", "/public_keys"},
                                               {"POST", "/public_keys"}})
            QTest::addRow("%s %s", method.constData(), qPrintable(path)) << method << path;
    }

    void api_needs_valid_token()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QCOMPARE(raw(method, "/api/v0" + path, {}, {}).status, 401);
        QCOMPARE(service.api(method, path, QStringLiteral("not-a-token")).status, 401);
        // A revoked token stops working at once.
        const QString token = service.access_token("bob", "pw bob");
        QCOMPARE(service.revoke_tokens("bob") >= 1, true);
        const auto r = service.api(method, path, token);
        QCOMPARE(r.status, 401);
        QCOMPARE(r.json.value("error").toString(), QStringLiteral("invalid_token"));
        QVERIFY(r.header("WWW-Authenticate").startsWith("Bearer"));
        bob = service.access_token("bob", "pw bob");
    }

    void boxes_lists_only_own_boxes()
    {
        const auto r = service.api("GET", "/boxes", ada);
        QCOMPARE(r.status, 200);
        const QJsonArray boxes = r.json.value("boxes").toArray();
        QCOMPARE(boxes.size(), 2);
        const QJsonObject web = boxes[0].toObject();
        QCOMPARE(web.value("id").toInt(), 7);
        QCOMPARE(web.value("name").toString(), QStringLiteral("web"));
        QCOMPARE(web.value("state").toString(), QStringLiteral("stopped"));
        for (const char *key : {"host", "port"})
            QVERIFY2(web.contains(key), key);
        QCOMPARE(boxes[1].toObject().value("state").toString(), QStringLiteral("suspended"));
    }

    void box_action_errors_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addRow("another user's box") << QByteArray("PUT") << "/boxes/9/start" << 404;
        QTest::addRow("unknown box") << QByteArray("PUT") << "/boxes/999/start" << 404;
        QTest::addRow("not a number") << QByteArray("PUT") << "/boxes/x/start" << 404;
        QTest::addRow("unknown action") << QByteArray("PUT") << "/boxes/7/explode" << 404;
        QTest::addRow("stop a stopped box") << QByteArray("PUT") << "/boxes/7/stop" << 409;
        QTest::addRow("restart a stopped box") << QByteArray("PUT") << "/boxes/7/restart" << 409;
        QTest::addRow("start a suspended box") << QByteArray("PUT") << "/boxes/8/start" << 409;
        QTest::addRow("GET an action") << QByteArray("GET") << "/boxes/7/start" << 405;
        QTest::addRow("POST the list") << QByteArray("POST") << "/boxes" << 405;
        QTest::addRow("unknown resource") << QByteArray("GET") << "/teapots" << 404;
    }

    void box_action_errors()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        const auto r = service.api(method, path, ada);
        QCOMPARE(r.status, status);
        QVERIFY2(!r.json.value("error").toString().isEmpty(), r.body.constData());
        QCOMPARE(service.box(7).value("state").toString(), QStringLiteral("stopped"));
    }

    void box_life_cycle()
    {
        QCOMPARE(service.api("PUT", "/boxes/7/start", ada).status, 202);
        QCOMPARE(service.api("PUT", "/boxes/7/start", ada).status, 409); // already starting
        QTRY_COMPARE_WITH_TIMEOUT(state_of(7), QStringLiteral("running"), 15000);
        const QJsonObject running = box_of(7);
        QCOMPARE(running.value("host").toString(), QStringLiteral("127.0.0.1"));
        QVERIFY(running.value("port").toInt() > 0);

        QCOMPARE(service.api("PUT", "/boxes/7/restart", ada).status, 202);
        QVERIFY(state_of(7) != QLatin1String("running"));
        QTRY_COMPARE_WITH_TIMEOUT(state_of(7), QStringLiteral("running"), 15000);

        QCOMPARE(service.api("PUT", "/boxes/7/stop", ada).status, 202);
        QCOMPARE(state_of(7), QStringLiteral("stopped"));
    }

    void box_changes_are_pushed_to_the_owner()
    {
        QWebSocket socket;
        QStringList frames;
        connect(&socket, &QWebSocket::textMessageReceived, this,
                [&frames](const QString &text) { frames.append(text); });
        socket.open(QUrl(service.push_host() + "/app/" + QRLDevService::push_key +
                         "?protocol=7&client=test&version=1.0"));
        QTRY_VERIFY_WITH_TIMEOUT(!frames.isEmpty(), 10000);
        const QJsonObject hello = QJsonDocument::fromJson(frames.takeFirst().toUtf8()).object();
        const QString socket_id = QJsonDocument::fromJson(hello.value("data").toString().toUtf8())
                                      .object()
                                      .value("socket_id")
                                      .toString();
        const auto auth = service.request(
            "POST", "/pusher/auth", {{"socket_id", socket_id}, {"channel_name", "private-user-12"}},
            {{"Authorization", "Bearer " + ada.toUtf8()}});
        QCOMPARE(auth.status, 200);
        const QJsonObject subscribe{{"event", "pusher:subscribe"},
                                    {"data", QJsonObject{{"channel", "private-user-12"},
                                                         {"auth", auth.json.value("auth")}}}};
        socket.sendTextMessage(
            QString::fromUtf8(QJsonDocument(subscribe).toJson(QJsonDocument::Compact)));
        QTRY_VERIFY_WITH_TIMEOUT(!frames.isEmpty(), 10000);
        QVERIFY2(frames.takeFirst().contains("subscription_succeeded"), "not subscribed");

        // Bob's box changes are not Ada's business.
        QCOMPARE(service.api("PUT", "/boxes/9/start", bob).status, 202);
        QCOMPARE(service.api("PUT", "/boxes/7/start", ada).status, 202);
        QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 2, 15000);
        QCOMPARE(service.api("PUT", "/boxes/7/stop", ada).status, 202);
        QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 3, 15000);
        QStringList states;
        for (const QString &frame : frames) {
            const QJsonObject message = QJsonDocument::fromJson(frame.toUtf8()).object();
            QCOMPARE(message.value("event").toString(), QStringLiteral("box_updated"));
            QCOMPARE(message.value("channel").toString(), QStringLiteral("private-user-12"));
            const QJsonObject box =
                QJsonDocument::fromJson(message.value("data").toString().toUtf8())
                    .object()
                    .value("box")
                    .toObject();
            QCOMPARE(box.value("id").toInt(), 7);
            states.append(box.value("state").toString());
        }
        QCOMPARE(states, (QStringList{"starting", "running", "stopped"}));
        QTRY_COMPARE_WITH_TIMEOUT(service.box(9).value("state").toString(),
                                  QStringLiteral("running"), 15000);
        QVERIFY(service.set_box_state(9, "stopped"));
    }

    void user_profile()
    {
        const auto r = service.api("GET", "/user", ada);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json.value("user").toObject(), (QJsonObject{{"id", 12},
                                                               {"username", "ada"},
                                                               {"email", "ada@example.test"},
                                                               {"full_name", "Ada L."}}));
        QCOMPARE(service.api("GET", "/user", bob).json.value("user").toObject().value("id").toInt(),
                 13);
    }

    void register_key_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addRow("ed25519") << "ed25519";
        QTest::addRow("rsa") << "rsa";
        QTest::addRow("ecdsa") << "ecdsa";
        QTest::addRow("dsa") << "dsa"; // skipped where ssh-keygen no longer makes DSA keys
    }

    void register_key()
    {
        QFETCH(QString, type);
        QTemporaryDir dir;
        QString line, fingerprint;
        if (!make_key(type, dir.path(), &line, &fingerprint)) {
            if (type == QLatin1String("dsa"))
                QSKIP("ssh-keygen makes no DSA keys here");
            QFAIL("ssh-keygen failed");
        }
        const auto r = service.api("POST", "/public_keys", ada, {{"public_key[key]", line}});
        QCOMPARE(r.status, 201);
        const QJsonObject key = r.json.value("public_key").toObject();
        QCOMPARE(key.value("md5_fingerprint").toString(), fingerprint);
        QCOMPARE(key.value("name").toString(), QStringLiteral("test@host"));
        QVERIFY(key.value("id").toInt() > 0);

        const QJsonArray listed =
            service.api("GET", "/public_keys", ada).json.value("public_keys").toArray();
        QVERIFY(listed.contains(key));
        // Bob sees only his own keys.
        QVERIFY(!service.api("GET", "/public_keys", bob)
                     .json.value("public_keys")
                     .toArray()
                     .contains(key));

        // The same key again, even with another comment and spacing.
        const QString again = line.section(QLatin1Char(' '), 0, 1) + QStringLiteral("   other");
        const auto dup = service.api("POST", "/public_keys", ada, {{"public_key[key]", again}});
        QCOMPARE(dup.status, 422);
        QCOMPARE(dup.json,
                 (QJsonObject{{"errors", QJsonObject{{"key", QJsonArray{"already exists"}}}}}));
    }

    void invalid_keys_data()
    {
        QTest::addColumn<QString>("text");
        const QString ed =
            QStringLiteral("AAAAC3NzaC1lZDI1NTE5AAAAIGp0cGtrYmVrc2R3bHZyZmJ4eXF6cHhjd2x2a3Bxb3Q=");
        QTest::addRow("empty") << "";
        QTest::addRow("words") << "hello world";
        QTest::addRow("no blob") << "ssh-ed25519";
        QTest::addRow("not base64") << "ssh-ed25519 !!!notbase64!!!";
        QTest::addRow("type mismatch") << "ssh-rsa " + ed;
        QTest::addRow("truncated blob") << "ssh-ed25519 " + ed.left(40);
        QTest::addRow("unknown type") << "ssh-foo " + ed;
        QTest::addRow("private key") << "-----BEGIN OPENSSH PRIVATE KEY-----";
        QTest::addRow("two lines") << "ssh-ed25519 " + ed + "\nssh-ed25519 " + ed;
    }

    void invalid_keys()
    {
        QFETCH(QString, text);
        const auto r = service.api("POST", "/public_keys", ada, {{"public_key[key]", text}});
        QCOMPARE(r.status, 422);
        QCOMPARE(r.json, (QJsonObject{
                             {"errors",
                              QJsonObject{{"key", QJsonArray{"is not a valid SSH public key"}}}}}));
    }

    void sign_in_token_is_single_use()
    {
        const auto r = service.api("GET", "/user/sign_in_token", ada);
        QCOMPARE(r.status, 200);
        const QString token = r.json.value("sign_in_token").toString();
        QVERIFY(token.size() >= 22);
        const QString path = "/users/sign_in_with_token?sign_in_token=" +
                             QString::fromLatin1(QUrl::toPercentEncoding(token)) +
                             "&redirect_to=%2Fapp";
        const auto first = service.request("GET", path);
        QCOMPARE(first.status, 302);
        QCOMPARE(first.header("Location"), QByteArray("/app"));
        QVERIFY(first.header("Set-Cookie").startsWith("quarlo_session="));
        QCOMPARE(service.request("GET", path).status, 401);
    }

    void pusher_auth_data()
    {
        QTest::addColumn<QString>("token_of");
        QTest::addColumn<QString>("socket_id");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<int>("status");
        QTest::addRow("own channel") << "ada"
                                     << "1234.5678"
                                     << "private-user-12" << 200;
        QTest::addRow("another user's channel") << "ada"
                                                << "1234.5678"
                                                << "private-user-13" << 403;
        QTest::addRow("a public channel") << "ada"
                                          << "1234.5678"
                                          << "boxes" << 403;
        QTest::addRow("no token") << ""
                                  << "1234.5678"
                                  << "private-user-12" << 401;
        QTest::addRow("bad socket id") << "ada"
                                       << "1234"
                                       << "private-user-12" << 400;
        QTest::addRow("no channel") << "ada"
                                    << "1234.5678"
                                    << "" << 400;
    }

    void pusher_auth()
    {
        QFETCH(QString, token_of);
        QFETCH(QString, socket_id);
        QFETCH(QString, channel);
        QFETCH(int, status);
        QRLDevService::Headers headers;
        if (!token_of.isEmpty())
            headers.append({"Authorization", "Bearer " + ada.toUtf8()});
        const auto r = service.request(
            "POST", "/pusher/auth", {{"socket_id", socket_id}, {"channel_name", channel}}, headers);
        QCOMPARE(r.status, status);
        if (status != 200)
            return;
        const QByteArray signature =
            QMessageAuthenticationCode::hash((socket_id + ":" + channel).toUtf8(),
                                             QRLDevService::push_secret.toUtf8(),
                                             QCryptographicHash::Sha256)
                .toHex();
        QCOMPARE(r.json.value("auth").toString(),
                 QRLDevService::push_key + ":" + QString::fromLatin1(signature));
    }

    void track_records_events()
    {
        QVERIFY(service.clear_analytics_events());
        const QJsonObject record{
            {"event", "Mac App Started Box"},
            {"properties", QJsonObject{{"box_id", 7},
                                       {"token", QRLDevService::analytics_token},
                                       {"distinct_id", "ada@example.test"}}}};
        const QByteArray data = QJsonDocument(record).toJson(QJsonDocument::Compact).toBase64();
        const auto r =
            service.request("POST", "/track/", {{"ip", "1"}, {"data", QString::fromLatin1(data)}});
        QCOMPARE(r.status, 200);
        const QJsonArray events = service.analytics_events();
        QCOMPARE(events.size(), 1);
        const QJsonObject event = events[0].toObject();
        QCOMPARE(event.value("event").toString(), QStringLiteral("Mac App Started Box"));
        QCOMPARE(event.value("properties").toObject(), record.value("properties").toObject());
        QCOMPARE(event.value("token_ok").toBool(), true);

        for (const QString &bad :
             {QStringLiteral("%%%"), QStringLiteral("bm90IGpzb24="), QString()})
            QCOMPARE(service.request("POST", "/track/", {{"ip", "1"}, {"data", bad}}).status, 400);
        QCOMPARE(service.analytics_events().size(), 1);
    }

private:
    QRLDevService::Reply raw(const QByteArray &method, const QString &path, const QByteArray &body,
                             const QRLDevService::Headers &headers)
    {
        // Sends the body as given (the fixture's form encoder would re-encode it).
        QNetworkAccessManager nam;
        QNetworkRequest req(service.url(path));
        for (const auto &h : headers)
            req.setRawHeader(h.first, h.second);
        QNetworkReply *reply = nam.sendCustomRequest(req, method, body);
        QSignalSpy done(reply, &QNetworkReply::finished);
        done.wait(15000);
        QRLDevService::Reply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.json = QJsonDocument::fromJson(out.body).object();
        delete reply;
        return out;
    }

    QJsonObject box_of(int id)
    {
        for (const auto &v : service.api("GET", "/boxes", ada).json.value("boxes").toArray())
            if (v.toObject().value("id").toInt() == id)
                return v.toObject();
        return {};
    }
    QString state_of(int id) { return box_of(id).value("state").toString(); }

    QRLDevService service;
    QString ada;
    QString bob;
};

QRL_TEST_MAIN(TestDevApiRoutes)
#include "tst_DevApiRoutes.moc"
