/*
 * Carries requests from the app to the push connection and its reports back. Construction queues
 * configure(), which builds the connection from the settings; open_connection() can then read the
 * user and token and open the private channel. Reports return through the shared bridge to
 * pusher_did_notify(), which sorts them by name into state changes, box updates and a refused
 * token. m_opened_token ties both directions together: it is kept at opening and compared when a
 * refusal arrives.
 */
#include "QRLPusher.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBoxCollection.h"
#include "QRLLog.h"
#include "QRLPushConnection.h"
#include "QRLPushProtocol.h"
#include "QRLSettings.h"
#include "QRLUser.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <exception>
#include <utility>

void QRLPusher::Bridge::log(const QString &message)
{
    qrl_log(message);
}

void QRLPusher::Bridge::post_notification(const QString &name, const QString &message)
{
    if (delegate)
        delegate->pusher_did_notify(name, message);
}

QRLPusher::QRLPusher(QObject *parent, Timing timing)
    : QObject(parent), m_timing(timing), m_bridge(std::make_shared<Bridge>())
{
    m_bridge->delegate = this;
    // Queued, so that a creator on this object's thread can attach to ready_changed before it
    // fires.
    QMetaObject::invokeMethod(this, &QRLPusher::configure, Qt::QueuedConnection);
}

QRLPusher::~QRLPusher()
{
    // This runs before QObject deletes its children, m_connection among them, so a report made
    // while the connection is torn down cannot reach a half-destroyed pusher.
    m_bridge->delegate = nullptr;
}

void QRLPusher::configure()
{
    if (m_connection)
        return;
    const QRLSettingsRecord &settings = qrl_settings();
    // On this path m_connection stays null and ready stays false, and a later open_connection()
    // stops at its own null check.
    if (settings.pusher_key.isEmpty() || settings.pusher_host.isEmpty()) {
        qrl_log("push: no pusher key or push host configured; push stays off");
        return;
    }
    QRLPushConnection::Endpoint endpoint;
    endpoint.socket_url =
        QRLPushProtocol::socket_url(settings.pusher_host, settings.pusher_key, settings.version);
    endpoint.auth_url = QUrl(settings.host + QStringLiteral("/pusher/auth"));
    endpoint.user_agent = settings.user_agent;
    // Assigned before ready is announced, so that a connect() made in answer to ready_changed
    // finds it. The parent owns it, so there is no delete here.
    m_connection = new QRLPushConnection(endpoint, m_timing, m_bridge, this);
    set_ready(true);
}

void QRLPusher::connect()
{
    QMetaObject::invokeMethod(this, &QRLPusher::open_connection, Qt::QueuedConnection);
}

void QRLPusher::disconnect()
{
    // Queued in the same way as connect(), so calls to the two from one thread take effect in the
    // order they were made.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_connection)
                m_connection->close();
        },
        Qt::QueuedConnection);
}

void QRLPusher::open_connection()
{
    if (!m_connection) {
        qrl_log("push: connect before the push channel is configured; ignored");
        return;
    }
    // Read now, not when connect() was called: the user or token may have changed since.
    QRLAppInterface *app = qrl_app();
    const QRLUser *user = app ? app->current_user() : nullptr;
    const QRLAPI *api = app ? app->api() : nullptr;
    const QVariant user_id = user ? user->id() : QVariant();
    const QString token = api && api->oauth() ? api->oauth()->access_token() : QString();
    // A missing user, a user without an id and a missing token all end here. A connection that is
    // already open, and the token remembered for it, are left as they are.
    if (!user_id.isValid() || token.isEmpty()) {
        qrl_log("push: no user id or access token; not connecting");
        return;
    }
    // Stored before open(), so a refusal reported from within that call already has a token to
    // compare.
    m_opened_token = token;
    m_connection->open(QStringLiteral("private-user-") + user_id.toString(), token);
}

// The service refused the token the channel was opened with. As an API call answered 401 does,
// drop the token, which ends the session; a refusal of an older token changes nothing.
void QRLPusher::token_refused()
{
    QRLAppInterface *app = qrl_app();
    QRLAPI *api = app ? app->api() : nullptr;
    // Taking the token out of the member makes a repeated refusal for the same opening stop at the
    // isEmpty() check. If the channel was opened with token A and the app now holds B, the
    // comparison fails and B stays.
    const QString refused = std::exchange(m_opened_token, QString());
    if (!api || !api->oauth() || refused.isEmpty() || api->oauth()->access_token() != refused)
        return;
    qrl_log("push: the service refused the access token; the session ends");
    api->oauth()->set_access_token(QString());
}

void QRLPusher::pusher_did_notify(const QString &name, const QString &message)
{
    if (name == QLatin1String("qrl:pusher")) {
        // The state goes first, so a slot on connected_changed already reads the matching state
        // text. Every text other than "connected" gives false.
        set_state(message);
        set_connected(message == QLatin1String("connected"));
    } else if (name == QLatin1String("qrl:box_updated")) {
        apply_box_update(message);
    } else if (name == QLatin1String("qrl:token_refused")) {
        token_refused();
    }
}

void QRLPusher::apply_box_update(const QString &message)
{
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8(), &parse_error);
    // Both tests are needed: the text [] parses without an error but is an array, not an object.
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        qrl_log("push: box update is not a JSON object; ignored");
        return;
    }
    const QJsonValue box = document.object().value(QLatin1String("box"));
    if (!box.isObject()) {
        qrl_log("push: box update without a box; ignored");
        return;
    }
    const QVariant id = box.toObject().value(QLatin1String("id")).toVariant();
    QRLAppInterface *app = qrl_app();
    QRLBoxCollection *boxes = app ? app->boxes() : nullptr;
    const auto model = boxes ? boxes->find_by_id(id) : nullptr;
    if (!model) {
        qrl_log(QStringLiteral("push: update for box %1, which is not held; ignored")
                    .arg(qrl_diagnostic_text(id)));
        return;
    }
    try {
        model->update_attributes(box.toObject());
    } catch (const std::exception &e) {
        // Observers run inside the update; one of them failing must not reach the event loop.
        qrl_log(QStringLiteral("push: applying a box update failed: %1")
                    .arg(QString::fromUtf8(e.what())));
    }
}

void QRLPusher::set_ready(bool ready)
{
    m_ready = ready;
    Q_EMIT ready_changed();
}

void QRLPusher::set_connected(bool connected)
{
    // Signals even when the value stays the same: "connecting" followed by "unavailable" emits
    // twice, with false both times.
    m_connected = connected;
    Q_EMIT connected_changed();
}

void QRLPusher::set_state(const QString &state)
{
    m_state = state;
    Q_EMIT state_changed();
}
