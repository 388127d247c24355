/*
 * Keeps one channel subscribed over a WebSocket that speaks the Pusher protocol and hands its box
 * updates to the bridge. An attempt goes from start_attempt() through the server's handshake and
 * an HTTP signing request to the subscribe message, with one timer bounding the whole. A failure
 * ends in retry_later(), which waits and starts over, or in fail(), which gives up until the next
 * open(). Both of them, and close(), go through drop_socket(), which clears the state of the
 * attempt, while m_wanted says whether another may follow.
 */
#include "QRLPushConnection.h"

#include "QRLOAuth.h"
#include "QRLPushProtocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebSocket>
#include <algorithm>

namespace {

// Push messages are small; anything bigger is not ours.
constexpr qint64 max_message_bytes = 256 * 1024;
// How long a socket closed on purpose may take for the close handshake.
constexpr std::chrono::milliseconds CLOSE_GRACE{5000};
// The server refused the signature of a private channel.
constexpr int refused_signature = 4009;

// Server messages carry "data" as a JSON-encoded string; accept an object as well.
QJsonObject data_object(const QJsonObject &message)
{
    // Text that is not a JSON object parses to an empty object, so callers see missing fields and
    // need no separate error path.
    const QJsonValue data = message.value(QLatin1String("data"));
    if (data.isString())
        return QJsonDocument::fromJson(data.toString().toUtf8()).object();
    return data.toObject();
}

// Gives "data" as text for the bridge: a string passes unchanged, an object is written as compact
// JSON, and other types give an empty string.
QString data_text(const QJsonObject &message)
{
    const QJsonValue data = message.value(QLatin1String("data"));
    if (data.isString())
        return data.toString();
    if (data.isObject())
        return QString::fromUtf8(QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact));
    return {};
}

} // namespace

QRLPushConnection::QRLPushConnection(Endpoint endpoint, QRLPushTiming timing,
                                     std::shared_ptr<QRLPusher::Bridge> bridge, QObject *parent)
    : QObject(parent), m_endpoint(std::move(endpoint)), m_timing(timing),
      m_bridge(std::move(bridge)), m_network(new QNetworkAccessManager(this))
{
    // Each timer fires once per start. A repeating retry timer, for one, would cut off the attempt
    // it had just begun.
    for (QTimer *timer : {&m_connect_timer, &m_activity_timer, &m_pong_timer, &m_retry_timer})
        timer->setSingleShot(true);
    // Runs from the opening of the socket until the subscription is confirmed, so a stall in the
    // handshake, the signing or the subscribing ends the same way.
    connect(&m_connect_timer, &QTimer::timeout, this, [this] {
        retry_later(QStringLiteral("push: not subscribed within %1 ms")
                        .arg(m_timing.connect_timeout.count()));
    });
    connect(&m_activity_timer, &QTimer::timeout, this, &QRLPushConnection::handle_activity_timeout);
    connect(&m_pong_timer, &QTimer::timeout, this, [this] {
        retry_later(
            QStringLiteral("push: no pong within %1 ms").arg(m_timing.pong_timeout.count()));
    });
    connect(&m_retry_timer, &QTimer::timeout, this, &QRLPushConnection::start_attempt);
}

QRLPushConnection::~QRLPushConnection()
{
    // Children go with us; only keep their last signals from reaching a half-destroyed object.
    if (m_auth_reply)
        m_auth_reply->disconnect(this);
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->close();
    }
}

// Also serves to change channel or token on a live connection, since start_attempt() drops the old
// socket first. Clearing the backoff lets the first failure after this start again from the
// shortest wait.
void QRLPushConnection::open(const QString &channel, const QString &token)
{
    m_wanted = true;
    m_channel = channel;
    m_token = token;
    m_backoff = {};
    m_retry_timer.stop();
    start_attempt();
}

void QRLPushConnection::close()
{
    // Cleared first, so that nothing from here on can schedule another attempt.
    m_wanted = false;
    m_retry_timer.stop();
    drop_socket();
    m_token.clear();
    report(QStringLiteral("disconnected"));
}

void QRLPushConnection::start_attempt()
{
    // Leaves at most one current socket, and clears what the last attempt left behind, before the
    // new one starts.
    drop_socket();
    if (!m_wanted)
        return;
    report(QStringLiteral("connecting"));
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    socket->setMaxAllowedIncomingMessageSize(max_message_bytes);
    socket->setMaxAllowedIncomingFrameSize(max_message_bytes);
    connect(socket, &QWebSocket::textMessageReceived, this, &QRLPushConnection::handle_text);
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this] {
        m_pong_timer.stop(); // the server is alive, if confused
        log(QStringLiteral("push: ignoring a binary frame"));
    });
    // The handler compares its own socket with the current one, so a socket that has been replaced
    // cannot end the attempt that followed it.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (socket == m_socket)
            handle_socket_closed();
    });
    // A socket that never opened reports only the error.
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, socket] {
                // An error on a socket that is still open is left to the disconnected signal. When
                // both signals come, the first one clears m_socket, so the closing is handled
                // once.
                if (socket == m_socket && socket->state() == QAbstractSocket::UnconnectedState)
                    handle_socket_closed();
            });
    m_connect_timer.start(m_timing.connect_timeout);
    QNetworkRequest request(m_endpoint.socket_url);
    if (!m_endpoint.user_agent.isEmpty())
        request.setHeader(QNetworkRequest::UserAgentHeader, m_endpoint.user_agent);
    socket->open(request);
}

void QRLPushConnection::handle_text(const QString &text)
{
    // Any message shows the server is alive.
    m_pong_timer.stop();
    // Before the handshake m_activity is not yet agreed, so the quiet period is measured only from
    // then on.
    if (m_established)
        m_activity_timer.start(m_activity);

    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) {
        log(QStringLiteral("push: ignoring a frame that is not a JSON object"));
        return;
    }
    const QJsonObject message = document.object();
    const QString event = message.value(QLatin1String("event")).toString();
    const QString channel = message.value(QLatin1String("channel")).toString();

    if (event == QLatin1String("pusher:connection_established")) {
        handle_established(data_object(message));
    } else if (event == QLatin1String("pusher:ping")) {
        send(QStringLiteral("pusher:pong"), {});
    } else if (event == QLatin1String("pusher:pong")) {
        // Liveness already recorded above.
    } else if (event == QLatin1String("pusher:error")) {
        handle_error_event(data_object(message));
    } else if (event == QLatin1String("pusher_internal:subscription_succeeded")) {
        // Only the confirmation for the wanted channel counts as connected. The clock started here
        // later tells drop_socket() whether the connection was stable.
        if (channel == m_channel && m_established) {
            m_connect_timer.stop();
            m_subscribed_since.start();
            report(QStringLiteral("connected"));
        }
    } else if (event == QLatin1String("box_updated")) {
        if (channel == m_channel)
            m_bridge->post_notification(QStringLiteral("qrl:box_updated"), data_text(message));
    }
}

void QRLPushConnection::handle_established(const QJsonObject &data)
{
    const QString socket_id = data.value(QLatin1String("socket_id")).toString();
    const QJsonValue activity = data.value(QLatin1String("activity_timeout"));
    // Without a socket_id there is nothing to sign, and without a positive timeout a silent
    // connection could not be noticed.
    if (socket_id.isEmpty() || !activity.isDouble() || activity.toDouble() <= 0) {
        retry_later(QStringLiteral("push: refusing a handshake without socket_id or "
                                   "activity_timeout"));
        return;
    }
    m_socket_id = socket_id;
    m_established = true;
    // The server sends seconds: 30 becomes 30000 ms, cut to max_activity_timeout if that is lower.
    // The lower bound of 1 keeps a tiny value such as 0.0005, which is 0.5 ms, from being
    // truncated to a zero timer.
    m_activity = std::chrono::milliseconds(qint64(std::clamp(
        activity.toDouble() * 1000.0, 1.0, double(m_timing.max_activity_timeout.count()))));
    m_activity_timer.start(m_activity);
    request_auth();
}

void QRLPushConnection::handle_error_event(const QJsonObject &data)
{
    const int code = data.value(QLatin1String("code")).toInt();
    const QString text = data.value(QLatin1String("message")).toString();
    if (code == refused_signature) {
        fail(QStringLiteral("push: the server refused the channel's signature"));
        return;
    }
    // Codes the server means to act on come with a close as well.
    log(QStringLiteral("push: server error %1: %2").arg(code).arg(text.left(200)));
}

// Asks the service to sign this socket's id together with the channel name. The signature holds
// for this socket only, so each attempt needs a request of its own.
void QRLPushConnection::request_auth()
{
    QNetworkRequest request(m_endpoint.auth_url);
    // The request carries the token: it goes to the service's host and nowhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("Authorization", "Bearer " + m_token.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArray("application/x-www-form-urlencoded"));
    if (!m_endpoint.user_agent.isEmpty())
        request.setHeader(QNetworkRequest::UserAgentHeader, m_endpoint.user_agent);
    const QByteArray body = qrl_form_body(
        {{QStringLiteral("socket_id"), m_socket_id}, {QStringLiteral("channel_name"), m_channel}});
    QNetworkReply *reply = m_network->post(request, body);
    // Remembered so that handle_auth_reply() can tell the current request from an older one.
    m_auth_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handle_auth_reply(reply); });
}

void QRLPushConnection::handle_auth_reply(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply != m_auth_reply)
        return;
    m_auth_reply = nullptr;
    // Stays 0 when no HTTP answer came, which picks the error text in the last branch. Redirects
    // are not followed, so a 302 arrives here as a status and is retried as well.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200) {
        const QString auth = QJsonDocument::fromJson(reply->readAll())
                                 .object()
                                 .value(QLatin1String("auth"))
                                 .toString();
        if (auth.isEmpty()) {
            retry_later(QStringLiteral("push: the signing answer has no auth"));
            return;
        }
        // The connect timer is still running: the attempt succeeds only when the server confirms
        // the subscription.
        send(QStringLiteral("pusher:subscribe"),
             {{QStringLiteral("channel"), m_channel}, {QStringLiteral("auth"), auth}});
        return;
    }
    if (status == 401) {
        // The token itself is refused: no retry can pass; the app ends the session (last: that
        // may close this connection).
        fail(QStringLiteral("push: the service refused the access token for %1 (HTTP 401)")
                 .arg(m_channel));
        m_bridge->post_notification(QStringLiteral("qrl:token_refused"), QString());
        return;
    }
    if (status == 403) {
        // A valid token that may not have this channel: asking again the same way gets the same
        // answer. The app opens the channel again once the service answers it normally.
        fail(QStringLiteral("push: the service refused to sign %1 (HTTP 403)").arg(m_channel));
        return;
    }
    // Anything else can pass on a later try: too many requests, a service restarting or not
    // routed yet (404, 5xx), a proxy's page, a lost connection.
    retry_later(
        status ? QStringLiteral("push: the signing request failed (HTTP %1)").arg(status)
               : QStringLiteral("push: the signing request failed (%1)").arg(reply->errorString()));
}

void QRLPushConnection::handle_socket_closed()
{
    // Everything needed from the socket and the attempt is read now, because drop_socket() below
    // clears m_socket and m_established.
    const int code = int(m_socket->closeCode());
    const QString reason = m_socket->closeReason().left(200);
    const bool was_established = m_established;
    // Without a close frame the code is the default; the socket's error says more.
    const bool socket_error = m_socket->error() != QAbstractSocket::UnknownSocketError;
    // A close with code 4200 and reason "restart", for example, reads "push: connection closed
    // (4200 restart)".
    const QString what =
        socket_error && reason.isEmpty()
            ? QStringLiteral("push: connection lost (%1)").arg(m_socket->errorString())
            : QStringLiteral("push: connection closed (%1%2)")
                  .arg(code)
                  .arg(reason.isEmpty() ? QString() : QStringLiteral(" ") + reason);
    drop_socket();
    switch (QRLPushProtocol::close_reaction(code)) {
    case QRLPushProtocol::CloseReaction::stop:
        fail(what);
        break;
    case QRLPushProtocol::CloseReaction::reconnect_now:
        // An immediate reconnect needs a finished handshake. Otherwise a server that turns away
        // each new socket would be asked again without a pause.
        if (was_established) {
            log(what + QStringLiteral(", reconnecting"));
            start_attempt();
        } else {
            retry_later(what);
        }
        break;
    case QRLPushProtocol::CloseReaction::reconnect_after_backoff:
        retry_later(what);
        break;
    }
}

// The line has been quiet for the agreed time, so the server is asked for a sign of life. Whatever
// message comes next stops the pong timer and restarts this one in handle_text().
void QRLPushConnection::handle_activity_timeout()
{
    send(QStringLiteral("pusher:ping"), {});
    m_pong_timer.start(m_timing.pong_timeout);
}

void QRLPushConnection::retry_later(const QString &why)
{
    // Comes before the backoff is worked out, because it sets m_backoff back to zero after a
    // stable connection. It also runs when no retry is wanted, so the socket goes either way.
    drop_socket();
    if (!m_wanted)
        return;
    m_backoff = std::chrono::milliseconds(QRLPushProtocol::next_backoff_ms(
        int(m_backoff.count()), int(m_timing.backoff_initial.count()),
        int(m_timing.backoff_max.count())));
    log(why + QStringLiteral(", retrying in %1 ms").arg(m_backoff.count()));
    report(QStringLiteral("unavailable"));
    m_retry_timer.start(m_backoff);
}

// Ends the attempt for good: with m_wanted false, only open() starts another. The report comes
// last, so a receiver that reacts to it finds the state already settled.
void QRLPushConnection::fail(const QString &why)
{
    drop_socket();
    m_retry_timer.stop();
    m_wanted = false;
    m_token.clear(); // no longer needed until the next open()
    log(why + QStringLiteral("; not retrying"));
    report(QStringLiteral("failed"));
}

// Can be called at any time, also without a socket. It reports nothing, so each caller announces
// the state that follows.
void QRLPushConnection::drop_socket()
{
    m_connect_timer.stop();
    m_activity_timer.stop();
    m_pong_timer.stop();
    // With a stable_connection of 60 s, a subscription that held for 61 s clears the backoff and
    // one that held for 59 s keeps it, so a connection that keeps breaking early waits longer.
    // Invalidating the clock afterwards stops the next call from counting the same subscription
    // again.
    if (m_subscribed_since.isValid() &&
        std::chrono::milliseconds(m_subscribed_since.elapsed()) >= m_timing.stable_connection)
        m_backoff = {};
    m_subscribed_since.invalidate();
    m_established = false;
    m_socket_id.clear();
    // abort() emits finished(), so the pointer is cleared and the signal cut off first; otherwise
    // handle_auth_reply() would run in the middle of this.
    if (QNetworkReply *reply = m_auth_reply.data()) {
        m_auth_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    if (QWebSocket *socket = m_socket) {
        // Cleared before closing, so that no handler takes the old socket for the current one.
        // From here on the socket looks after its own deletion.
        m_socket = nullptr;
        socket->disconnect(this);
        if (socket->state() == QAbstractSocket::ConnectedState) {
            // Let the close handshake finish, within a bound.
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            // The socket is also the timer's context, so the timer is dropped if the socket has
            // been deleted by then.
            QTimer::singleShot(CLOSE_GRACE, socket, &QObject::deleteLater);
            socket->close();
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
}

void QRLPushConnection::send(const QString &event, const QJsonObject &data)
{
    // Without a socket the message is dropped and not kept for later, as it would mean nothing to
    // the next connection.
    if (!m_socket)
        return;
    const QJsonObject message{{QStringLiteral("event"), event}, {QStringLiteral("data"), data}};
    m_socket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void QRLPushConnection::report(const QString &state)
{
    // Set before the notification, so a receiver that reads the state sees the new one.
    m_state = state;
    log(QStringLiteral("push: ") + state);
    m_bridge->post_notification(QStringLiteral("qrl:pusher"), state);
}

void QRLPushConnection::log(const QString &message)
{
    m_bridge->log(message);
}
