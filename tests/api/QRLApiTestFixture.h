#pragma once

// For the tests of src/api: the dev service on free ports, settings pointing at it, a private
// preference store, and a QRLApp that holds the API facade and the collections.

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBoxCollection.h"
#include "QRLDevService.h"
#include "QRLKeyValueStore.h"
#include "QRLMixPanel.h"
#include "QRLPreferences.h"
#include "QRLPublicKeyCollection.h"
#include "QRLSettings.h"
#include "QRLTestMain.h"
#include "QRLUser.h"

#include <QDir>
#include <QTest>
#include <QUuid>
#include <memory>
#include <optional>

class QRLApiTestApp : public QRLAppInterface
{
public:
    QRLApiTestApp()
        : facade(std::make_unique<QRLAPI>()), box_list(std::make_unique<QRLBoxCollection>()),
          key_list(std::make_unique<QRLPublicKeyCollection>()), user(std::make_unique<QRLUser>())
    {}
    QRLAPI *api() const override { return facade.get(); }
    QRLBoxCollection *boxes() const override { return box_list.get(); }
    QRLPublicKeyCollection *public_keys() const override { return key_list.get(); }
    QRLUser *current_user() const override { return user.get(); }

    std::unique_ptr<QRLAPI> facade;
    std::unique_ptr<QRLBoxCollection> box_list;
    std::unique_ptr<QRLPublicKeyCollection> key_list;
    std::unique_ptr<QRLUser> user;
};

namespace QRLApiTest {

inline const QString USER_AGENT = QStringLiteral("QuarloTest/1.0 (Debian; tests)");

// Settings for a service at `host`, with a keychain service name of this run only.
inline QRLSettingsRecord settings_for(const QString &host)
{
    QRLSettingsRecord settings;
    settings.env = QStringLiteral("test");
    settings.host = host;
    settings.oauth_client_id = QRLDevService::client_id;
    settings.oauth_client_secret = QRLDevService::client_secret;
    settings.keychain_service_name =
        QStringLiteral("quarlo-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    settings.user_agent = USER_AGENT;
    settings.box_user = QStringLiteral("quarlo");
    return settings;
}

// A fresh preference store in the test's private HOME, with debug logging as asked.
inline void install_store(bool debug)
{
    // A new file each time: QSettings caches the contents of files it has read.
    const QString path = QRLTest::home() + QStringLiteral("/store-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces) +
                         QStringLiteral(".json");
    qrl_install_store(std::make_unique<QRLKeyValueStore>(path));
    QRLPreferences::set_value(QRLPreferences::Debug, debug);
}

// Starts the service and points settings, a fresh store and a new app at it. Returns the
// service's error, empty on success.
inline QString start_against(QRLDevService &service, std::unique_ptr<QRLApiTestApp> &app)
{
    if (!service.start())
        return service.error();
    qrl_install_settings(settings_for(service.host()));
    install_store(false);
    app = std::make_unique<QRLApiTestApp>();
    qrl_install_app(app.get());
    return {};
}

// Records what a completion handler was called with.
struct Completion
{
    int calls = 0;
    std::optional<QRLError> error;
    std::optional<QRLOAuthResponse> response;
    QRLCompletion handler()
    {
        return [this](const std::optional<QRLError> &e, const std::optional<QRLOAuthResponse> &r) {
            ++calls;
            error = e;
            response = r;
        };
    }
};

// Starts the service, installs a new App (QRLApiTestApp or a subclass) and signs it in as demo
// (the token goes to the keyring), with the user fetched and usage events sent to the service.
// Returns an error text, empty on success.
template <typename App>
inline QString start_signed_in(QRLDevService &service, std::unique_ptr<App> &app)
{
    if (!service.start())
        return service.error();
    QRLSettingsRecord settings = settings_for(service.host());
    settings.mixpanel_host = service.host();
    qrl_install_settings(settings);
    install_store(false);
    app = std::make_unique<App>();
    qrl_install_app(app.get());
    Completion signed_in;
    app->api()->sign_in(QStringLiteral("demo"), QStringLiteral("demo"), signed_in.handler());
    if (!QTest::qWaitFor([&] { return signed_in.calls > 0; }, 20000))
        return QStringLiteral("sign-in did not answer");
    if (signed_in.error)
        return QStringLiteral("sign-in failed: ") + signed_in.error->message;
    Completion user;
    app->current_user()->fetch(user.handler());
    if (!QTest::qWaitFor([&] { return user.calls > 0; }, 20000) || user.error)
        return QStringLiteral("the user could not be fetched");
    QRLMixPanel::set_current_user(app->current_user());
    QRLMixPanel::set_token(QRLDevService::analytics_token);
    return {};
}

// Entries of the request log for `path` (below the host), oldest first.
inline QJsonArray requests_to(QRLDevService &service, const QString &path)
{
    QJsonArray found;
    for (const QJsonValue &entry : service.request_log())
        if (entry[QStringLiteral("path")].toString() == path)
            found.append(entry);
    return found;
}

// The form fields of a log entry as "name=value" texts, in order.
inline QStringList form_of(const QJsonValue &entry)
{
    QStringList fields;
    for (const QJsonValue &field : entry[QStringLiteral("form")].toArray())
        fields << field[QStringLiteral("name")].toString() + QLatin1Char('=') +
                      field[QStringLiteral("value")].toString();
    return fields;
}

} // namespace QRLApiTest
