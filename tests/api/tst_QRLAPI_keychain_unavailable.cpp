// The facade when the session bus has no keychain to offer (the test runs with a dead D-Bus
// session address).
#include "QRLApiTestFixture.h"
#include "QRLKeychain.h"
#include "QRLPreferences.h"

class tst_QRLAPI_keychain_unavailable : public QObject
{
    Q_OBJECT

    QRLDevService service;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(service.start(), qPrintable(service.error()));
        qrl_install_settings(QRLApiTest::settings_for(service.host()));
        QRLApiTest::install_store(false);
    }

    void sign_in_reports_the_keychain_error()
    {
        QRLAPI api;
        int calls = 0;
        std::optional<QRLError> error;
        api.sign_in(
            "demo", "demo",
            [&](const std::optional<QRLError> &e, const std::optional<QRLOAuthResponse> &r) {
                ++calls;
                error = e;
                QVERIFY(r && r->status_code() == 200);
            });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 30000);
        QVERIFY(error);
        QCOMPARE(error->domain, QRLKeychain::ERROR_DOMAIN);
        QVERIFY(!error->message.isEmpty());
        QVERIFY(!api.signed_in());
        QCOMPARE(api.username(), QStringLiteral("demo"));
        QVERIFY(!api.oauth()->access_token().isNull()); // the token obtained stays in the client
    }

    void restore_and_sign_out_raise()
    {
        qrl_store()->write(QRLPreferences::name(QRLPreferences::Username), QStringLiteral("demo"));
        QRLAPI api;
        QVERIFY_THROWS_EXCEPTION(QRLAPI::KeychainError, api.sign_in_with_keychain());
        QVERIFY(!api.signed_in());
        api.oauth()->set_access_token(QStringLiteral("kept"));
        QVERIFY_THROWS_EXCEPTION(QRLAPI::KeychainError, api.sign_out());
        QCOMPARE(api.oauth()->access_token(), QStringLiteral("kept"));
    }

    // Without a stored user name the keychain is not asked at all.
    void no_stored_user_name_never_asks()
    {
        qrl_store()->write(QRLPreferences::name(QRLPreferences::Username), QVariant());
        QRLAPI api;
        QVERIFY(!api.sign_in_with_keychain());
        api.sign_out();
    }
};

QRL_TEST_MAIN(tst_QRLAPI_keychain_unavailable)
#include "tst_QRLAPI_keychain_unavailable.moc"
