/*
 * Checks the registration of SSH public keys, from the mapping of refusals to error domains up to
 * real requests against a local development service. The mapping tests call a static function with
 * made-up responses; the others go through register_key(), which sends the key, waits for the
 * completion and hands back error and response. A service, an app and an access token are set up
 * once and shared, so keys registered by one test remain for the next. The tests therefore compare
 * counts taken before and after, or make a fresh key.
 */
#include "QRLApiTestFixture.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

using QRLApiTest::Completion;

// A fresh public key made by ssh-keygen.
QString generated_public_key(const QString &dir)
{
    const QString path = dir + QStringLiteral("/id_rsa");
    QProcess keygen;
    // The empty passphrase keeps ssh-keygen from prompting, which would stall the test until the
    // timeout.
    keygen.start(QStringLiteral("ssh-keygen"),
                 {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "test@quarlo", "-f", path});
    // A missing ssh-keygen also ends here, since waiting on a process that never started fails.
    // The null string is the failure signal for callers.
    if (!keygen.waitForFinished(30000) || keygen.exitCode() != 0)
        return QString();
    QFile file(path + QStringLiteral(".pub"));
    file.open(QIODevice::ReadOnly);
    // The file ends in a newline; without trimming, the key would not match the form value
    // compared later.
    return QString::fromUtf8(file.readAll()).trimmed();
}

} // namespace

class tst_QRLPublicKeyCollection : public QObject
{
    Q_OBJECT

    QRLDevService service;
    std::unique_ptr<QRLApiTestApp> app;

    Completion register_key(const QString &key)
    {
        Completion completion;
        app->public_keys()->register_key(key, completion.handler());
        // The macro contains a plain "return;", which does not compile in a function that returns
        // a value, so it sits in a lambda without a result. After a timeout the function still
        // returns, with calls at 0, which is why tests check calls or the error themselves.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(completion.calls, 1, 15000); }();
        return completion;
    }

private Q_SLOTS:
    // "domain" is the error domain expected for a given status and body. A specific one needs
    // status 422 and a known message under "key"; everything else keeps the generic domain.
    void refused_registrations_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("domain");
        const QString generic = QRLOAuthErrorDomain;
        QTest::addRow("already exists")
            << 422 << QByteArray(R"({"errors": {"key": ["already exists"]}})")
            << QRLPublicKeyCollection::PublicKeyAlreadyRegisteredError;
        QTest::addRow("invalid") << 422
                                 << QByteArray(
                                        R"({"errors": {"key": ["is not a valid SSH public key"]}})")
                                 << QRLPublicKeyCollection::PublicKeyInvalidError;
        // Which message comes first in the list does not matter: "already exists" wins though it
        // stands second.
        QTest::addRow("both: already exists first")
            << 422
            << QByteArray(
                   R"({"errors": {"key": ["is not a valid SSH public key", "already exists"]}})")
            << QRLPublicKeyCollection::PublicKeyAlreadyRegisteredError;
        QTest::addRow("other message")
            << 422 << QByteArray(R"({"errors": {"key": ["is too short"]}})") << generic;
        QTest::addRow("no key member")
            << 422 << QByteArray(R"({"errors": {"name": ["already exists"]}})") << generic;
        // The body alone is not enough: the same message under status 500 stays generic.
        QTest::addRow("500 with the message")
            << 500 << QByteArray(R"({"errors": {"key": ["already exists"]}})") << generic;
    }
    void refused_registrations()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, domain);
        const QRLError generic = qrl_oauth_error(QRLOAuthErrorUnexpectedStatus);
        QCOMPARE(QRLPublicKeyCollection::registration_error(generic, QRLOAuthResponse(status, body))
                     .domain,
                 domain);
        // Without a response there is nothing to read a reason from, and the domain passed in is
        // kept.
        QCOMPARE(QRLPublicKeyCollection::registration_error(generic, std::nullopt).domain,
                 generic.domain);
    }

    void initTestCase()
    {
        const QString error = QRLApiTest::start_against(service, app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The token is set once for all tests here, as requests need it.
        app->api()->oauth()->set_access_token(service.access_token());
    }
    void cleanupTestCase()
    {
        qrl_install_app(nullptr);
        app.reset();
    }

    void register_then_again_then_garbage()
    {
        QTemporaryDir dir;
        const QString key = generated_public_key(dir.path());
        // Also stops the test when no key could be generated, because the null string has no such
        // prefix.
        QVERIFY(key.startsWith("ssh-rsa "));
        QRLPublicKeyCollection &keys = *app->public_keys();
        QVERIFY(service.clear_request_log());

        const Completion created = register_key(key);
        QCOMPARE(created.calls, 1);
        QVERIFY(!created.error);
        QCOMPARE(created.response->status_code(), qint64(201));
        QCOMPARE(keys.count(), 1);
        // The collection hands out base pointers; the cast gives access to name and fingerprint.
        const auto registered = std::static_pointer_cast<QRLPublicKey>(keys.content().first());
        const QJsonObject answer = created.response->json()["public_key"].toObject();
        // The id in the JSON answer is brought to the form that models store before it is
        // compared.
        QCOMPARE(registered->id(), QRLModel::normalized_id(answer["id"].toVariant()));
        QCOMPARE(registered->name(), answer["name"].toString());
        QVERIFY(!registered->md5_fingerprint().isEmpty());
        QCOMPARE(registered->md5_fingerprint(), answer["md5_fingerprint"].toString());
        const QJsonArray posts = QRLApiTest::requests_to(service, "/api/v0/public_keys");
        QCOMPARE(posts.size(), 1);
        // The key travels as a single form field and arrives unchanged, spaces and base64 signs
        // included.
        QCOMPARE(QRLApiTest::form_of(posts.first()), QStringList{"public_key[key]=" + key});

        const Completion again = register_key(key);
        QCOMPARE(again.calls, 1);
        QVERIFY(again.error);
        // The second attempt is judged by the service's 422 answer, not by a look into the local
        // list.
        QCOMPARE(again.error->domain, QRLPublicKeyCollection::PublicKeyAlreadyRegisteredError);
        QCOMPARE(again.response->status_code(), qint64(422));

        // The prefix is that of a real key but the rest is not, so the failure concerns the
        // content. Neither refusal may add to the list, which still counts one key.
        const Completion garbage = register_key("ssh-rsa not-base64 junk");
        QCOMPARE(garbage.calls, 1);
        QVERIFY(garbage.error);
        QCOMPARE(garbage.error->domain, QRLPublicKeyCollection::PublicKeyInvalidError);
        QCOMPARE(keys.count(), 1);

        // The service lists the key; a fetch keeps the object registered above.
        int calls = 0;
        keys.fetch([&](const std::optional<QRLError> &, const std::optional<QRLOAuthResponse> &) {
            ++calls;
        });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 15000);
        // Compares pointers: the fetched entry has the id of the registered key, so that object is
        // updated and not replaced.
        QVERIFY(keys.find_by_id(registered->id()) == registered);
    }

    // A 2xx answer that does not show the stored key (a maintenance page, a JSON answer
    // without it) is no registration: the caller hears of it, and no key is added.
    void unconfirmed_registration_is_a_failure_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("domain");
        // The rows differ in domain: a page that is not JSON fails as an unexpected answer at the
        // OAuth level, while a body that is empty or lacks the key fails in the model layer.
        QTest::addRow("HTML page")
            << 200 << QByteArray("<html><body>Down for maintenance</body></html>")
            << QRLOAuthErrorDomain;
        QTest::addRow("JSON without the key")
            << 201 << QByteArray(R"({"status": "ok"})") << QRLModelErrorDomain;
        QTest::addRow("empty") << 201 << QByteArray("") << QRLModelErrorDomain;
    }
    void unconfirmed_registration_is_a_failure()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, domain);
        QTemporaryDir dir;
        // A fresh key each time, so the outcome cannot be mistaken for a key that is already
        // registered.
        const QString key = generated_public_key(dir.path());
        const int held = app->public_keys()->count();
        // Applies to one request on this path and supplies the answer's body, so a success status
        // can be paired with useless content.
        QVERIFY(service.fail_next_requests(1, status, "/api/v0/public_keys", body));
        const Completion answer = register_key(key);
        QVERIFY(answer.error);
        QCOMPARE(answer.error->domain, domain);
        QVERIFY2(!answer.error->message.isEmpty(), "no words for the user");
        QCOMPARE(app->public_keys()->count(), held);
    }

    void null_key_sends_nothing()
    {
        QVERIFY(service.clear_request_log());
        int calls = 0;
        app->public_keys()->register_key(QString(), [&](auto, auto) { ++calls; });
        QCoreApplication::processEvents();
        QCOMPARE(calls, 0);
        // The empty request log shows that nothing was sent; the count above shows that the
        // caller's handler is not run either.
        QVERIFY(service.request_log().isEmpty());
    }
};

QRL_TEST_MAIN(tst_QRLPublicKeyCollection)
#include "tst_QRLPublicKeyCollection.moc"
