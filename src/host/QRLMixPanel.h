#pragma once

#include "QRLAnalyticsEvent.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

class QObject;

// Usage analytics: one POST per event to the analytics endpoint (qrl_settings().mixpanel_host +
// "/track/"), sent at once and forgotten (nothing queued, retried or reported).
//
// Class-level state only. The controller sets the project token and the signed-in user; the
// user is read at each event (its "username" and "email" properties), so a user object cleared
// at sign-out silences tracking until a profile is fetched again. Events without a user, a
// token, a username or an e-mail address are dropped without a trace.
//
// track may be called from any thread and never waits: the event's time is taken at the call,
// the rest (user, record, request) happens on the main thread.
class QRLMixPanel
{
public:
    static inline const QString APP_NAME = QStringLiteral("QuarloMac");

    static void set_token(const QString &token);
    // Keeps a guarded reference (a destroyed user counts as none). Main thread.
    static void set_current_user(QObject *user);
    // The app's events (QRLAnalyticsEvent); the name form sends any name, as the tests do.
    static void track(QRLAnalyticsEvent event, const QVariantMap &properties = {});
    static void track(const QString &name, const QVariantMap &properties = {});

    // "os_name", "os_version", "app_name", "app_version", "app_git": computed once, at first use.
    static QVariantMap static_properties();
    // The event record: "event" and "properties" = base (user, token, time), then the static
    // properties, then the caller's, later keys replacing earlier ones.
    static QJsonObject record_for(const QString &name, const QString &username,
                                  const QString &email, const QString &token, qint64 time,
                                  const QVariantMap &properties);
    // The form body: ip=1&data=<Base64 of the compact JSON record>, percent-escaped.
    static QByteArray wire_body(const QJsonObject &record);

    QRLMixPanel() = delete;
};
