/*
 * Builds usage events and posts them as form data. track() notes the time on the calling thread
 * and queues the rest for the main thread, where send() takes the token and user, builds the
 * record and posts it. Token and user are therefore those set when send() runs, not when track()
 * was called. The mutex guards just these two; the network manager needs no lock because it stays
 * on the main thread.
 */
#include "QRLMixPanel.h"

#include "QRLKernel.h"
#include "QRLKeyValueStore.h"
#include "QRLLog.h"
#include "QRLOAuth.h"
#include "QRLObserver.h"
#include "QRLPreferences.h"
#include "QRLSettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <chrono>

namespace {

constexpr std::chrono::milliseconds TRANSFER_TIMEOUT{10000};

QMutex g_mutex; // token and user may be set and read from different threads
QString g_token;
// A QPointer turns null when the user object is destroyed, so send() then finds no user instead of
// a dangling pointer.
QPointer<QObject> g_user;

QString or_unknown(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("unknown") : value;
}

// One network manager for all events, owned by the application, used on the main thread only.
QNetworkAccessManager *network()
{
    // The application owns the manager and deletes it with itself; the QPointer then turns null,
    // and a later call under a new application creates another.
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        manager->setTransferTimeout(int(TRANSFER_TIMEOUT.count()));
        // The body carries the token and the user's e-mail address, so a redirect to another
        // scheme, host or port is not followed.
        manager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    }
    return manager;
}

// The record's text for the log line, with the project token masked.
// The record as the debug log shows it: no project token, nothing that names the user.
QString loggable(QJsonObject record)
{
    QJsonObject properties = record.value(QLatin1String("properties")).toObject();
    // The record was passed by value, so masking leaves the one being sent intact. Keys that are
    // absent are not added.
    for (const char *key : {"token", "username", "email", "distinct_id"})
        if (properties.contains(QLatin1String(key)))
            properties.insert(QLatin1String(key), QStringLiteral("[FILTERED]"));
    record.insert(QStringLiteral("properties"), properties);
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

// Runs on the main thread, through track(). Anything missing drops the event silently.
void send(const QString &name, const QVariantMap &properties, qint64 time)
{
    QString token;
    QPointer<QObject> user;
    {
        // Copies both under the lock and releases it before the properties are read and the
        // request is made, so a setter on another thread never waits for that work.
        QMutexLocker lock(&g_mutex);
        token = g_token;
        user = g_user;
    }
    if (!user || token.isEmpty())
        return;
    const QString username = g(user, QStringLiteral("username")).toString();
    const QString email = g(user, QStringLiteral("email")).toString();
    const QString host = qrl_settings().mixpanel_host;
    // The names are tested for null, not for emptiness: a user whose property is an empty,
    // non-null string still passes.
    if (username.isNull() || email.isNull() || host.isEmpty())
        return;

    const QJsonObject record =
        QRLMixPanel::record_for(name, username, email, token, time, properties);
    // Only while the user asks for a debug log.
    if (QRLPreferences::is_on(QRLPreferences::Debug))
        qCInfo(lcHost).noquote() << "MixPanel:" << loggable(record);

    QNetworkRequest request{QUrl(host + QStringLiteral("/track/"))};
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    QNetworkReply *reply = network()->post(request, QRLMixPanel::wire_body(record));
    // The answer is of no interest; only the reply object must go.
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

} // namespace

void QRLMixPanel::set_token(const QString &token)
{
    QMutexLocker lock(&g_mutex);
    g_token = token;
}

void QRLMixPanel::set_current_user(QObject *user)
{
    QMutexLocker lock(&g_mutex);
    g_user = user;
}

void QRLMixPanel::track(QRLAnalyticsEvent event, const QVariantMap &properties)
{
    track(qrl_event_name(event), properties);
}

void QRLMixPanel::track(const QString &name, const QVariantMap &properties)
{
    const qint64 time = QDateTime::currentSecsSinceEpoch();
    // The lambda holds copies of the name and properties, so the caller's may be gone by the time
    // it runs.
    run_on_main([name, properties, time]() { send(name, properties, time); });
}

QVariantMap QRLMixPanel::static_properties()
{
    // Initialising a function-local static is thread-safe and happens once, so settings changed
    // after the first call do not show up here.
    static const QVariantMap properties = [] {
        const QRLSettingsRecord::System system = QRLSettingsRecord::current_system();
        const QRLSettingsRecord &settings = qrl_settings();
        return QVariantMap{
            {QStringLiteral("os_name"), or_unknown(system.product_name)},
            {QStringLiteral("os_version"), or_unknown(system.product_version)},
            {QStringLiteral("app_name"), APP_NAME},
            {QStringLiteral("app_version"), or_unknown(settings.short_version)},
            {QStringLiteral("app_git"), or_unknown(settings.git_hash)},
        };
    }();
    return properties;
}

QJsonObject QRLMixPanel::record_for(const QString &name, const QString &username,
                                    const QString &email, const QString &token, qint64 time,
                                    const QVariantMap &properties)
{
    QVariantMap merged{
        {QStringLiteral("username"), username}, {QStringLiteral("email"), email},
        {QStringLiteral("distinct_id"), email}, {QStringLiteral("token"), token},
        {QStringLiteral("time"), time},
    };
    // Inserting a map replaces keys already present, so the order of these two lines decides who
    // wins: a caller's "time" or "app_name" overrides the value set before it.
    merged.insert(static_properties());
    merged.insert(properties);
    return QJsonObject{
        {QStringLiteral("event"), name},
        {QStringLiteral("properties"), QJsonObject::fromVariantMap(merged)},
    };
}

QByteArray QRLMixPanel::wire_body(const QJsonObject &record)
{
    // Base64 may contain "+", "/" and "=", which qrl_form_body escapes: {"a":1} becomes
    // eyJhIjoxfQ== and is sent as eyJhIjoxfQ%3D%3D.
    const QByteArray data = QJsonDocument(record).toJson(QJsonDocument::Compact).toBase64();
    // Both values must be QStrings, because qrl_form_body skips fields of any other type; a
    // QByteArray or a number would vanish from the body.
    return qrl_form_body({
        {QStringLiteral("ip"), QStringLiteral("1")},
        {QStringLiteral("data"), QString::fromLatin1(data)},
    });
}
