// The service's web pages: landing pages, sign-in with a one-time token and the web IDE page.

#include "QRLDevService.h"
#include "QRLTestMain.h"

#include <QUrl>

// Follows the way from an API token to a signed-in browser: the API hands out a sign-in token for
// the access token, the sign-in link turns it into a session cookie and a redirect, and /app reads
// the cookie. The service is started without a seed, so the tests meet its built-in user "demo"
// and a box 1 named "web".
class TestDevWebPages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(service.start(), qPrintable(service.error()));
        token = service.access_token();
        QVERIFY(!token.isEmpty());
    }

    // The last two rows show that errors come as JSON even on paths meant for a browser, and that
    // a known page with the wrong method gives 405, not 404.
    void pages_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::addRow("sign-up landing")
            << QByteArray("GET") << "/" << 200 << QByteArray("text/html");
        QTest::addRow("forgotten password")
            << QByteArray("GET") << "/users/password/new" << 200 << QByteArray("text/html");
        QTest::addRow("web IDE") << QByteArray("GET") << "/app" << 200 << QByteArray("text/html");
        QTest::addRow("unknown page")
            << QByteArray("GET") << "/nowhere" << 404 << QByteArray("application/json");
        QTest::addRow("wrong method")
            << QByteArray("POST") << "/users/password/new" << 405 << QByteArray("application/json");
    }

    void pages()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        const auto r = service.request(method, path);
        QCOMPARE(r.status, status);
        // Only the start is compared, as a charset may follow the type.
        QVERIFY(r.header("Content-Type").startsWith(type));
    }

    // Only a path on the service itself may be redirected to; anything else leads to "/". The
    // second and third refused forms look like local paths, but browsers read "//" and "/\" as the
    // start of a host name. A leading "+" is a mark for the test and not part of the target.
    void sign_in_redirects_only_locally_data()
    {
        QTest::addColumn<QString>("redirect_to");
        QTest::addColumn<QByteArray>("location");
        QTest::addRow("web IDE of a box") << "/app#/boxes/7/ide" << QByteArray("/app#/boxes/7/ide");
        QTest::addRow("root") << "/" << QByteArray("/");
        QTest::addRow("space as plus") << "+/app?q=a+b" << QByteArray("/app?q=a%20b");
        QTest::addRow("missing") << QString() << QByteArray("/");
        QTest::addRow("another host") << "http://evil.test/" << QByteArray("/");
        QTest::addRow("scheme-relative") << "//evil.test/x" << QByteArray("/");
        QTest::addRow("backslash") << "/\\evil.test" << QByteArray("/");
        QTest::addRow("script") << "javascript:alert(1)" << QByteArray("/");
        QTest::addRow("header injection") << "/a\r\nSet-Cookie: x=1" << QByteArray("/");
    }

    void sign_in_redirects_only_locally()
    {
        QFETCH(QString, redirect_to);
        QFETCH(QByteArray, location);
        // Each row gets its own sign-in token, so the rows do not depend on one another.
        QString path = "/users/sign_in_with_token?sign_in_token=" +
                       QString::fromLatin1(QUrl::toPercentEncoding(fresh_sign_in_token()));
        // "+/app?q=a+b" loses its mark and is sent as %2Fapp%3Fq%3Da+b. The service reads the bare
        // plus as a space and must write it as %20 in the Location.
        if (redirect_to.startsWith('+')) // already escaped the app's way: space as "+"
            path += "&redirect_to=" +
                    QString::fromLatin1(QUrl::toPercentEncoding(redirect_to.mid(1), "+"));
        else if (!redirect_to.isNull())
            path += "&redirect_to=" + QString::fromLatin1(QUrl::toPercentEncoding(redirect_to));
        const auto r = service.request("GET", path);
        // A refused target does not refuse the sign-in: the answer is still a redirect with a
        // session cookie.
        QCOMPARE(r.status, 302);
        QCOMPARE(r.header("Location"), location);
        const QByteArray cookie = r.header("Set-Cookie");
        QVERIFY(cookie.startsWith("quarlo_session="));
        QVERIFY(cookie.contains("HttpOnly"));
    }

    void bad_sign_in_tokens_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addRow("no token") << "redirect_to=%2Fapp";
        QTest::addRow("empty token") << "sign_in_token=&redirect_to=%2Fapp";
        QTest::addRow("unknown token") << "sign_in_token=abc&redirect_to=%2Fapp";
        // Data functions run after initTestCase(), so the token is set by now. It is valid for the
        // API, but must not work as a sign-in token.
        QTest::addRow("an access token") << "sign_in_token=" + token;
    }

    void bad_sign_in_tokens()
    {
        QFETCH(QString, query);
        const auto r = service.request("GET", "/users/sign_in_with_token?" + query);
        QCOMPARE(r.status, 401);
        // A failed sign-in must not leave a session behind.
        QVERIFY(r.header("Set-Cookie").isEmpty());
    }

    void app_page_knows_the_signed_in_user()
    {
        const auto anonymous = service.request("GET", "/app");
        QVERIFY(anonymous.body.contains("Not signed in"));

        const auto signed_in = service.request(
            "GET", "/users/sign_in_with_token?redirect_to=%2Fapp&sign_in_token=" +
                       QString::fromLatin1(QUrl::toPercentEncoding(fresh_sign_in_token())));
        // A browser sends back only the name=value part, so the attributes after the first ";" are
        // cut off.
        const QByteArray cookie = signed_in.header("Set-Cookie").split(';').first();
        const auto page = service.request("GET", "/app", {}, {{"Cookie", cookie}});
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.contains("Signed in as <strong>demo</strong>"));
        QVERIFY(page.body.contains(R"("1":"web")")); // box names for the #/boxes/:id/ide view
    }

    void sign_in_token_expires()
    {
        // A service whose sign-in tokens expire at once: the link no longer signs in.
        QRLDevService quick;
        QVERIFY2(quick.start({}, {"--sign-in-token-lifetime-ms", "0"}), qPrintable(quick.error()));
        const QString token = quick.api("GET", "/user/sign_in_token", quick.access_token())
                                  .json.value("sign_in_token")
                                  .toString();
        // An empty token would get 401 as well, as bad_sign_in_tokens() shows, so without this
        // check the test could pass without any token having expired.
        QVERIFY(!token.isEmpty());
        QCOMPARE(quick
                     .request("GET", "/users/sign_in_with_token?sign_in_token=" +
                                         QString::fromLatin1(QUrl::toPercentEncoding(token)))
                     .status,
                 401);
    }

private:
    // Asks the API for a new sign-in token on each call. If the request fails the result is empty,
    // and the sign-in then ends in 401.
    QString fresh_sign_in_token()
    {
        return service.api("GET", "/user/sign_in_token", token)
            .json.value("sign_in_token")
            .toString();
    }

    QRLDevService service;
    QString token;
};

QRL_TEST_MAIN(TestDevWebPages)
#include "tst_DevWebPages.moc"
