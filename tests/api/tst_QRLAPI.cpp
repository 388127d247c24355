/*
 * Tests QRLAPI against a local service that is started once and shared by the tests: sign-in and
 * sign-out, the token in the keyring, the debug log and the opening of the web app. initTestCase
 * points the settings at the service, and init then gives each test and each data row a new
 * preference store, so that no user name carries over. Requests answer asynchronously, so the
 * tests wait on a Completion that counts its calls. Web pages are not opened but collected in
 * opened_urls, which a test clears before it triggers one.
 */
#include "QRLApiTestFixture.h"
#include "QRLDelayingProxy.h"
#include "QRLKeychain.h"
#include "QRLPreferences.h"

#include <QDesktopServices>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QUrlQuery>
#include <unistd.h>

namespace {

using QRLApiTest::Completion;

// Everything written to standard error (where the debug log goes) while it lives.
class StderrCapture
{
public:
    // Redirects the file descriptor itself, so output is caught whichever library writes it. The
    // temporary file has to be open before it has a handle to redirect to.
    StderrCapture()
    {
        file.open();
        // Text buffered before the capture still goes to the old target and does not end up in the
        // file.
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(file.handle(), STDERR_FILENO);
    }
    // A failed check leaves the test early; this gives standard error back in that case too.
    ~StderrCapture() { restore(); }
    // Ends the capture: what is written after this call is not in the text. The file is opened a
    // second time to read it from its start, since the first handle stands where the writing
    // stopped.
    QString text()
    {
        restore();
        QFile read(file.fileName());
        read.open(QIODevice::ReadOnly);
        return QString::fromUtf8(read.readAll());
    }

private:
    void restore()
    {
        // Both text() and the destructor come here, and -1 marks that the first of them has
        // already restored the descriptor.
        if (saved < 0)
            return;
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
    QTemporaryFile file;
    int saved = -1;
};

} // namespace

class tst_QRLAPI : public QObject
{
    Q_OBJECT

    QRLDevService service;
    QList<QUrl> opened_urls;

    // Signs in as demo and waits for the answer, a refusal included. A caller that needs the error
    // or the response passes its own Completion. If the wait times out, the macro returns from
    // this helper only and the calling test goes on.
    void sign_in(QRLAPI &api, const QString &password = QStringLiteral("demo"),
                 Completion *out = nullptr)
    {
        Completion local;
        Completion &completion = out ? *out : local;
        api.sign_in(QStringLiteral("demo"), password, completion.handler());
        QTRY_COMPARE_WITH_TIMEOUT(completion.calls, 1, 15000);
    }

public Q_SLOTS:
    // Called by name through QDesktopServices, so it has to be a slot. It is public because Qt
    // Test runs private slots as tests.
    void open_url(const QUrl &url) { opened_urls << url; }

private Q_SLOTS:
    // The "H" in the expected texts is the host passed in by the test. The path is itself a
    // parameter value, so its "/" and "#" are escaped; a bare "#" would start the fragment of the
    // outer URL.
    void web_app_url_escaping_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("url");
        QTest::addRow("web IDE path")
            << "t0k"
            << "/app#/boxes/7/ide"
            << "H/users/"
               "sign_in_with_token?sign_in_token=t0k&redirect_to=%2Fapp%23%2Fboxes%2F7%2Fide";
        QTest::addRow("root") << "t"
                              << "/"
                              << "H/users/sign_in_with_token?sign_in_token=t&redirect_to=%2F";
        // The token "a b+c~" becomes "a+b%2Bc%7E": the space turns into a plus, so a real plus has
        // to be escaped to stay different from it.
        QTest::addRow("space is plus")
            << "a b+c~"
            << "/x y"
            << "H/users/sign_in_with_token?sign_in_token=a+b%2Bc%7E&redirect_to=%2Fx+y";
        // Letters outside ASCII are escaped byte by byte in UTF-8, here C3 A9, while "_", "." and
        // "-" stay as they are.
        QTest::addRow("non-ASCII")
            << QString::fromUtf8("é") << "/_.-"
            << "H/users/sign_in_with_token?sign_in_token=%C3%A9&redirect_to=%2F_.-";
    }
    void web_app_url_escaping()
    {
        QFETCH(QString, token);
        QFETCH(QString, path);
        QFETCH(QString, url);
        QCOMPARE(QRLAPI::web_app_sign_in_url("H", token, path), url);
    }

    void initTestCase()
    {
        // Skipping in initTestCase skips all the tests of the class.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs a D-Bus session with an unlocked keyring (run through scripts/test)");
        QVERIFY2(service.start(), qPrintable(service.error()));
        // Installed once, so the tests share one keychain service name, and an item stored by one
        // can be found by the next.
        qrl_install_settings(QRLApiTest::settings_for(service.host()));
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open_url");
    }

    void init() { QRLApiTest::install_store(false); }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }

    void initialiser_configures_the_client()
    {
        QRLAPI api;
        QCOMPARE(api.oauth()->host(), service.host());
        QCOMPARE(api.oauth()->client_id(), QRLDevService::client_id);
        QCOMPARE(api.oauth()->user_agent(), QRLApiTest::USER_AGENT);
        QVERIFY(api.oauth()->access_token().isNull());
        QVERIFY(!api.signed_in());
    }

    // Sign in stores the token; a new facade restores it; sign out deletes it; a second sign out
    // finds the item gone and still ends the session.
    void session_round_trip_through_the_keychain()
    {
        const QString keychain = qrl_settings().keychain_service_name;
        QString token;
        {
            // The first facade lives in this block only, so the one made after it can get the
            // session from nowhere but the preferences and the keyring.
            QRLAPI api;
            QSignalSpy signed_in(&api, &QRLAPI::signed_in_changed);
            Completion completion;
            sign_in(api, "demo", &completion);
            QVERIFY(!completion.error);
            QCOMPARE(completion.response->status_code(), qint64(200));
            QVERIFY(api.signed_in());
            QCOMPARE(signed_in.count(), 1);
            QCOMPARE(api.username(), QStringLiteral("demo"));
            token = api.oauth()->access_token();
            QVERIFY(!token.isEmpty());
            QCOMPARE(qrl_store()->read(QRLPreferences::name(QRLPreferences::Username)).toString(),
                     QStringLiteral("demo"));
            QCOMPARE(QRLKeychain::read(keychain, "demo").data.value_or(QString()), token);
        }
        QRLAPI restored;
        QVERIFY(restored.sign_in_with_keychain());
        QVERIFY(restored.signed_in());
        QCOMPARE(restored.username(), QStringLiteral("demo"));
        QCOMPARE(restored.oauth()->access_token(), token);

        restored.sign_out();
        QVERIFY(!restored.signed_in());
        QVERIFY(restored.oauth()->access_token().isNull());
        QVERIFY(QRLKeychain::read(keychain, "demo").not_found());
        // Signing out removes the token but keeps the user name in the preferences.
        QCOMPARE(qrl_store()->read(QRLPreferences::name(QRLPreferences::Username)).toString(),
                 QStringLiteral("demo"));

        // The item is gone now: restoring is quietly signed out, and signing out again has
        // nothing to delete (an item removed by hand must not make sign-out fail).
        QRLAPI again;
        QVERIFY(!again.sign_in_with_keychain());
        // Fakes a session that has no keyring item behind it.
        again.oauth()->set_access_token(QStringLiteral("left over"));
        again.set_signed_in(true);
        again.sign_out();
        QVERIFY(!again.signed_in());
        QVERIFY(again.oauth()->access_token().isNull());
    }

    void wrong_credentials_store_nothing()
    {
        QRLAPI api;
        Completion completion;
        sign_in(api, "wrong", &completion);
        QVERIFY(completion.error &&
                completion.error->is(QRLOAuthErrorDomain, QRLOAuthErrorInvalidCredentials));
        QCOMPARE(completion.response->status_code(), qint64(401));
        QVERIFY(!api.signed_in());
        QVERIFY(api.oauth()->access_token().isNull());
        // An invalid value means that the name was never written, which an empty text would not
        // show.
        QVERIFY2(!qrl_store()->read(QRLPreferences::name(QRLPreferences::Username)).isValid(),
                 qPrintable(
                     qrl_store()->file_path() + " " +
                     qrl_store()->read(QRLPreferences::name(QRLPreferences::Username)).toString()));
    }

    // The new store from init holds no user name, so there is no account whose token could be
    // looked up.
    void no_stored_user_name_is_signed_out()
    {
        QRLAPI api;
        QVERIFY(!api.sign_in_with_keychain());
        QVERIFY(!api.signed_in());
        api.sign_out(); // nothing to remove
    }

    // The log has the request, success and fail lines and never a credential.
    void api_calls_are_logged_without_credentials()
    {
        // Replaces the store from init with one that has debug logging on.
        QRLApiTest::install_store(true);
        QRLAPI api;
        QString token;
        // Starts before the sign-in, so that the request carrying the password is part of the log
        // being checked.
        StderrCapture capture;
        sign_in(api);
        token = api.oauth()->access_token();
        Completion boxes, missing;
        api.request("get", "/boxes", {}, boxes.handler());
        api.request("get", "/nope", {}, missing.handler());
        // The two answers may come in either order, so their sum is awaited. Both handlers write
        // into locals of this test.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.calls + missing.calls, 2, 15000);
        opened_urls.clear();
        api.sign_in_to_quarlo_web_app_and_open("/app#/boxes/7/ide");
        QTRY_COMPARE_WITH_TIMEOUT(opened_urls.size(), 1, 15000);
        // Taken before the checks, so that their own failure messages reach the real standard
        // error.
        const QString log = capture.text();

        QVERIFY2(log.contains("request: get /boxes\n"), qPrintable(log));
        QVERIFY2(log.contains("success: 200 /boxes : {\"boxes\":["), qPrintable(log));
        QVERIFY2(log.contains("fail: 404 /nope : QRLOAuthErrorDomain error 3 "), qPrintable(log));
        QVERIFY2(log.contains("success: 200 /user/sign_in_token : "), qPrintable(log));
        const QString sign_in_token =
            QUrlQuery(opened_urls.first()).queryItemValue("sign_in_token");
        // An empty text is contained in every string, so the loop below would report a leak where
        // there was just no token.
        QVERIFY(!sign_in_token.isEmpty());
        // The lines found above show that the log was really captured; without them an empty log
        // would pass this loop.
        for (const QString &secret :
             {token, sign_in_token, QStringLiteral("Bearer"), QStringLiteral("Basic"),
              QRLDevService::client_secret, QStringLiteral("password")})
            QVERIFY2(!log.contains(secret), qPrintable(secret));
    }

    void web_app_opens_signed_in()
    {
        QRLAPI api;
        sign_in(api);
        opened_urls.clear();
        api.sign_in_to_quarlo_web_app_and_open("/app#/boxes/7/ide");
        QTRY_COMPARE_WITH_TIMEOUT(opened_urls.size(), 1, 15000);
        // The fully encoded form keeps the percent escapes that the ending below is compared with.
        const QString url = opened_urls.first().toString(QUrl::FullyEncoded);
        QVERIFY2(url.startsWith(service.host() + "/users/sign_in_with_token?sign_in_token="),
                 qPrintable(url));
        QVERIFY2(url.endsWith("&redirect_to=%2Fapp%23%2Fboxes%2F7%2Fide"), qPrintable(url));
    }

    // An answer belongs to the session that sent its request: one that arrives after that
    // session ended never reaches its handler, failed or not, also when the user had been
    // signed out already (a sign-out always ends the session).
    void answer_for_an_ended_session_never_reaches_its_handler_data()
    {
        QTest::addColumn<bool>("signed_in"); // when the request goes out
        QTest::addColumn<QString>("ending"); // what happens while the answer is on its way
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("calls");
        // The rows in which the session goes on are the counterpart: they show that the held
        // answer does reach its handler when nothing ends the session.
        QTest::addRow("session goes on, success") << true << QString() << 200 << 1;
        QTest::addRow("session goes on, failure") << true << QString() << 500 << 1;
        QTest::addRow("sign-out, success") << true << "sign_out" << 200 << 0;
        QTest::addRow("sign-out, failure") << true << "sign_out" << 500 << 0;
        QTest::addRow("signed_in off, failure") << true << "signed_in off" << 500 << 0;
        QTest::addRow("sign-out when signed out, success") << false << "sign_out" << 200 << 0;
        QTest::addRow("sign-out when signed out, failure") << false << "sign_out" << 500 << 0;
    }
    void answer_for_an_ended_session_never_reaches_its_handler()
    {
        QFETCH(bool, signed_in);
        QFETCH(QString, ending);
        QFETCH(int, status);
        QFETCH(int, calls);
        QRLDelayingProxy proxy;
        QVERIFY(proxy.start(service.http_port()));
        QRLAPI api;
        api.oauth()->set_host(proxy.host());
        // Set by hand, so that the rows which start signed out have a token too. Without one the
        // request would not be sent at all, and zero calls would prove nothing.
        api.oauth()->set_access_token(service.access_token());
        api.set_signed_in(signed_in);
        if (status != 200)
            QVERIFY(service.fail_next_requests(1, status, QStringLiteral("/api/v0/boxes")));
        // Long enough to end the session while the proxy still holds the answer.
        proxy.set_delay(std::chrono::seconds(2));

        Completion completion;
        api.request("get", "/boxes", {}, completion.handler());
        QTRY_VERIFY_WITH_TIMEOUT(proxy.pending_bytes() > 0, 15000); // the answer is held
        if (ending == QLatin1String("sign_out"))
            api.sign_out();
        else if (!ending.isEmpty())
            api.set_signed_in(false);
        // Nothing pending means that the proxy has passed the answer on, not that the client has
        // dealt with it, hence the further wait below.
        QTRY_VERIFY_WITH_TIMEOUT(proxy.pending_bytes() == 0, 15000);
        // An expected call can be awaited, but a call that must not come can only be given time to
        // show up.
        if (calls)
            QTRY_COMPARE_WITH_TIMEOUT(completion.calls, calls, 15000);
        else
            QTest::qWait(500); // the answer has reached the client by now
        QCOMPARE(completion.calls, calls);
        // Only the row with status 500 and a session that goes on expects an error here; with 200
        // there must be none.
        if (calls)
            QCOMPARE(bool(completion.error), status != 200);
    }

    // A 401 clears the token (the session flag stays); the next request sends nothing, logs
    // nothing and never calls its handler.
    void unauthorized_answer_ends_requests()
    {
        QRLApiTest::install_store(true);
        QRLAPI api;
        sign_in(api);
        // The client is not told and still holds its token, so the next request goes out and is
        // answered with 401.
        QVERIFY(service.revoke_tokens("demo") > 0);
        Completion first;
        api.request("get", "/boxes", {}, first.handler());
        QTRY_COMPARE_WITH_TIMEOUT(first.calls, 1, 15000);
        QVERIFY(first.error && first.error->is(QRLOAuthErrorDomain, QRLOAuthErrorUnauthorized));
        QVERIFY(api.oauth()->access_token().isNull());
        QVERIFY(api.signed_in());

        // The log already has entries from earlier requests, so the check is that its size stays
        // the same and not that it is empty.
        const int logged = service.request_log().size();
        // Starts after the first request, whose failure is logged and would otherwise be in the
        // text.
        StderrCapture capture;
        Completion second;
        api.request("get", "/boxes", {}, second.handler());
        QCoreApplication::processEvents(); // a wrongly queued request would go out now
        QCOMPARE(second.calls, 0);
        QCOMPARE(service.request_log().size(), logged);
        QVERIFY(capture.text().isEmpty());
    }
};

QRL_TEST_MAIN(tst_QRLAPI)
#include "tst_QRLAPI.moc"
