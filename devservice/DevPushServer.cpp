/*
 * Peers connect to the frame guard, which relays them to a WebSocket server listening on the
 * loopback. accept_pending() checks the URL of a relayed socket, registers it in m_clients and
 * wires its callbacks; from then on incoming text drives its subscriptions, and publish() picks
 * receivers by channel. One single-shot timer per client measures first the activity timeout, then
 * the pong grace. forget() takes a closed socket out of m_clients and, during a shutdown, queues
 * the check that ends it. Callbacks look their socket up in m_clients again, because it may have
 * been removed since.
 */
#include "DevPushServer.h"

#include "DevSecrets.h"
#include "DevWebSocketFrameGuard.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>

Q_LOGGING_CATEGORY(lcDevPush, "quarlo.devservice.push", QtInfoMsg)

namespace {

// Messages above this size are refused by the socket itself (the protocol's limit is 10 KB).
constexpr qint64 max_message_bytes = 64 * 1024;
// How long shutdown() waits for the peers' close handshakes.
constexpr std::chrono::milliseconds shutdown_wait = std::chrono::seconds(2);
// A client that reads nothing (not even its pongs) would make its send buffer grow without
// end: past this many unsent bytes it is cut off.
constexpr qint64 max_unsent_bytes = 1024 * 1024;

// Sent as WebSocket close codes; the ones used for refusals also go out in the pusher:error
// message just before the close.
enum CloseCode : int {
    close_path_not_found = 4005,
    close_app_unknown = 4001,
    close_bad_version = 4006,
    close_unsupported_protocol = 4007,
    close_no_protocol = 4008,
    close_unauthorized = 4009,
    close_reconnect = 4200,
    close_pong_missing = 4201,
};

// A message without a channel arrives here as an empty string and fails the minimum of one
// character.
bool valid_channel_name(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_\\-=@,.;]{1,164}$"));
    return pattern.match(name).hasMatch();
}

// Qt's enum has no names for the 4xxx codes, hence the cast. The call only starts the close
// handshake; the socket stays in m_clients until its disconnected signal reaches forget().
void close_socket(QWebSocket *socket, int code, const QString &reason)
{
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

} // namespace

// Nothing listens until listen() is called. The relay_finished connection is queued, so the
// shutdown check reads the relay count after the code that emitted the signal has returned.
DevPushServer::DevPushServer(QString app_key, QString app_secret, QObject *parent)
    : QObject(parent), m_app_key(std::move(app_key)), m_app_secret(std::move(app_secret)),
      m_server(new QWebSocketServer(QStringLiteral("quarlo-devservice"),
                                    QWebSocketServer::NonSecureMode, this)),
      m_guard(new DevWebSocketFrameGuard(this))
{
    m_server->setMaxPendingConnections(128);
    connect(m_server, &QWebSocketServer::newConnection, this, &DevPushServer::accept_pending);
    // A shutdown is over once the relays have passed on the last bytes too.
    connect(m_guard, &DevWebSocketFrameGuard::relay_finished, this,
            &DevPushServer::finish_shutdown_when_idle, Qt::QueuedConnection);
    connect(m_server, &QWebSocketServer::acceptError, this,
            [](QAbstractSocket::SocketError e) { qCWarning(lcDevPush) << "accept failed:" << e; });
}

DevPushServer::~DevPushServer()
{
    // Best effort for a caller that did not shut down first: tell the peers to come back.
    // Sockets are children of the server object and go with it; only stop their callbacks.
    // Nobody hears of the closes: whoever listens may be going away too.
    blockSignals(true);
    close_all_connections(close_reconnect, QStringLiteral("Server is shutting down, reconnect"));
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
        it.key()->disconnect(this);
    m_clients.clear();
}

// The internal server comes up first, on a loopback port chosen by the OS, because the guard must
// be told where to relay to. Resetting the flags lets the object serve again once a shutdown has
// finished.
bool DevPushServer::listen(const QHostAddress &address, quint16 port)
{
    m_shutting_down = false;
    m_shutdown_pending = false;
    m_listen_error.clear();
    // An internal server that is still listening is kept, and its port is passed to the guard
    // again.
    if (!m_server->isListening() && !m_server->listen(QHostAddress::LocalHost, 0)) {
        m_listen_error = m_server->errorString();
        qCWarning(lcDevPush) << "cannot listen on the loopback:" << m_listen_error;
        return false;
    }
    if (!m_guard->listen(address, port, m_server->serverAddress(), m_server->serverPort())) {
        m_listen_error = m_guard->error_string();
        qCWarning(lcDevPush) << "cannot listen on" << address << port << m_listen_error;
        // Without the guard no client can be let in, so the internal server is closed as well and
        // the next call starts it anew.
        m_server->close();
        return false;
    }
    return true;
}

// The guard holds the public port, so it answers for the state, the address and the port; m_server
// would report the internal loopback port.
bool DevPushServer::is_listening() const
{
    return m_guard->is_listening();
}

QHostAddress DevPushServer::address() const
{
    return m_guard->address();
}

quint16 DevPushServer::port() const
{
    return m_guard->port();
}

QString DevPushServer::error_string() const
{
    return m_listen_error;
}

int DevPushServer::connection_count() const
{
    return int(m_clients.size());
}

int DevPushServer::subscriber_count(const QString &channel) const
{
    int n = 0;
    for (const Client &client : m_clients)
        n += client.channels.contains(channel) ? 1 : 0;
    return n;
}

// The minimum of 1 s keeps the idle timer from firing at once. reset_idle() reads the value at
// each restart, so open connections take it up with their next activity.
void DevPushServer::set_activity_timeout(std::chrono::seconds timeout)
{
    m_activity_timeout = qMax(timeout, std::chrono::seconds(1));
}

// Read by handle_idle() when it sends a ping; a grace already running keeps its old length.
void DevPushServer::set_pong_grace(std::chrono::milliseconds grace)
{
    m_pong_grace = qMax(grace, std::chrono::milliseconds(1));
}

// For socket id 12.34 and channel private-a the signed text is "12.34:private-a". Including the
// socket id ties a signature to one connection, so a client has to get a new one after
// reconnecting.
QString DevPushServer::sign(const QString &secret, const QString &socket_id, const QString &channel)
{
    const QByteArray text = (socket_id + u':' + channel).toUtf8();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(text, secret.toUtf8(), QCryptographicHash::Sha256)
            .toHex());
}

QString DevPushServer::auth_for(const QString &socket_id, const QString &channel) const
{
    return m_app_key + u':' + sign(m_app_secret, socket_id, channel);
}

// Compares the complete text, so a wrong app key fails just like a wrong signature. A missing auth
// arrives empty and cannot match, as the expected text has at least the colon.
bool DevPushServer::verify_auth(const QString &socket_id, const QString &channel,
                                const QString &auth) const
{
    return DevSecrets::equal_constant_time(auth.toUtf8(), auth_for(socket_id, channel).toUtf8());
}

// Walks the live hash, so nothing in the loop may remove a client; that is why send() queues its
// abort. A subscribed socket is counted even when send() skips the message because its buffer is
// over the limit.
int DevPushServer::publish(const QString &channel, const QString &event, const QJsonObject &data)
{
    int n = 0;
    for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it) {
        if (it->channels.contains(channel)) {
            send(it.key(), event, data, channel);
            ++n;
        }
    }
    return n;
}

// Goes around send(), so there is no event envelope and no check of the unsent bytes. A text frame
// passes through QString, which replaces bytes that are not valid UTF-8; binary frames keep their
// bytes.
int DevPushServer::send_raw_frame(const QByteArray &frame, bool binary)
{
    const auto sockets = m_clients.keys();
    for (QWebSocket *socket : sockets) {
        if (binary)
            socket->sendBinaryMessage(frame);
        else
            socket->sendTextMessage(QString::fromUtf8(frame));
    }
    return int(sockets.size());
}

// Leaves the shutdown flags and the listeners alone, so clients that come back are accepted.
void DevPushServer::drop_all_connections()
{
    close_all_connections(close_reconnect,
                          QStringLiteral("Server is dropping connections, reconnect"));
}

// The flags are set before any socket closes, so that forget() queues the final check and
// accept_pending() refuses late arrivals. The listeners close before the clients do, or clients
// told to reconnect at once could get straight back in.
void DevPushServer::shutdown()
{
    m_shutting_down = true;
    m_shutdown_pending = true;
    m_guard->close();
    m_server->close();
    if (!m_shutdown_timer) {
        m_shutdown_timer = new QTimer(this);
        m_shutdown_timer->setSingleShot(true);
        // Created once and reused; calling shutdown() again restarts the full wait.
        connect(m_shutdown_timer, &QTimer::timeout, this, [this] {
            // Peers that never answered the close: cut them off.
            const auto sockets = m_clients.keys();
            for (QWebSocket *socket : sockets) {
                socket->abort();
                // abort() may already have led to forget() through the disconnected signal. A
                // second run finds no entry, and a repeated deleteLater() still deletes once.
                forget(socket);
            }
            // The relays have to go too, since the shutdown ends only when relay_count() is 0.
            m_guard->abort_all();
        });
    }
    m_shutdown_timer->start(shutdown_wait);
    // A socket may go away inside close(); forget() then finds the timer running.
    close_all_connections(close_reconnect, QStringLiteral("Server is shutting down, reconnect"));
    // Queued, so that a caller connecting to shut_down() after this call still hears it.
    QTimer::singleShot(0, this, [this] { finish_shutdown_when_idle(); });
}

// Reached from forget(), from finished relays and from shutdown() itself, so it may run many
// times. Clearing the pending flag makes shut_down() go out once per shutdown. The timer exists
// here because only shutdown() sets that flag.
void DevPushServer::finish_shutdown_when_idle()
{
    if (!m_shutdown_pending || !m_clients.isEmpty() || m_guard->relay_count() > 0)
        return;
    m_shutdown_pending = false;
    m_shutdown_timer->stop();
    Q_EMIT shut_down();
}

void DevPushServer::close_all_connections(int code, const QString &reason)
{
    // Works on a copy of the keys: a close can emit disconnected right away, and forget() would
    // then erase from the hash being walked.
    const auto sockets = m_clients.keys();
    for (QWebSocket *socket : sockets)
        close_socket(socket, code, reason);
}

void DevPushServer::accept_pending()
{
    // Takes all waiting connections, since several may have queued up by the time this runs.
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        // Only the guard's relays may come in by the internal port.
        if (!m_guard->is_relay_port(socket->peerPort())) {
            qCWarning(lcDevPush) << "turning away a connection that bypassed the frame guard";
            // This socket is not connected to forget() yet, so it must be deleted here.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // One limit covers a message put together from several frames, the other a single frame.
        socket->setMaxAllowedIncomingMessageSize(max_message_bytes);
        socket->setMaxAllowedIncomingFrameSize(max_message_bytes);
        // Connected before the checks below, so that a refused socket is cleaned up by forget() as
        // well, although it never enters m_clients.
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { forget(socket); });

        const QUrl url = socket->requestUrl();
        const QString path = url.path();
        const QString prefix = QStringLiteral("/app/");
        const QString protocol = QUrlQuery(url).queryItemValue(QStringLiteral("protocol"));
        bool numeric = false;
        const int version = protocol.toInt(&numeric);
        int refusal = 0;
        QString message;
        // The first failing check decides the code. An absent protocol is tested before the
        // number, because toInt() fails on empty text too and would turn 4008 into 4006. With a
        // matching key, protocol=7 passes, 7a gives 4006 and 8 gives 4007.
        if (m_shutting_down) {
            refusal = close_reconnect;
            message = QStringLiteral("Server is shutting down");
        } else if (!path.startsWith(prefix)) {
            refusal = close_path_not_found;
            message = QStringLiteral("Path not found");
        } else if (path.mid(prefix.size()) != m_app_key) {
            refusal = close_app_unknown;
            message = QStringLiteral("Application does not exist");
        } else if (protocol.isEmpty()) {
            refusal = close_no_protocol;
            message = QStringLiteral("No protocol version supplied");
        } else if (!numeric) {
            refusal = close_bad_version;
            message = QStringLiteral("Invalid version string format");
        } else if (version != 7) {
            refusal = close_unsupported_protocol;
            message = QStringLiteral("Unsupported protocol version");
        }
        if (refusal) {
            qCDebug(lcDevPush) << "refusing" << path << refusal << message;
            // The error has to go first: no message can follow the close frame.
            send_error(socket, refusal, message);
            close_socket(socket, refusal, message);
            continue;
        }

        Client client;
        // Each half lies between 1 and 999999999, as the upper bound is exclusive. A duplicate is
        // drawn again, because signatures and signals identify a connection by this id.
        do {
            client.socket_id = QStringLiteral("%1.%2")
                                   .arg(QRandomGenerator::global()->bounded(1, 1000000000))
                                   .arg(QRandomGenerator::global()->bounded(1, 1000000000));
        } while (std::any_of(m_clients.cbegin(), m_clients.cend(),
                             [&](const Client &c) { return c.socket_id == client.socket_id; }));
        // A child of the socket, so it is deleted with it and erasing the Client needs no further
        // cleanup.
        client.idle_timer = new QTimer(socket);
        client.idle_timer->setSingleShot(true);
        connect(client.idle_timer, &QTimer::timeout, this, [this, socket] { handle_idle(socket); });
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &text) { handle_text(socket, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket] {
            auto it = m_clients.find(socket);
            if (it == m_clients.end())
                return;
            // The frame is refused, but it still shows that the client is alive.
            reset_idle(*it);
            send_error(socket, 0, QStringLiteral("Binary frames are not supported"));
        });
        // Pongs to the socket-level pings count as activity too.
        connect(socket, &QWebSocket::pong, this, [this, socket] {
            auto it = m_clients.find(socket);
            if (it != m_clients.end())
                reset_idle(*it);
        });

        const QString socket_id = client.socket_id;
        // Registered before the greeting and the signal, so that a slot on client_connected
        // already finds this client. The greeting goes out before the signal, so nothing a slot
        // sends can overtake the socket id.
        auto it = m_clients.insert(socket, client);
        reset_idle(*it);
        send(socket, QStringLiteral("pusher:connection_established"),
             QJsonObject{{QStringLiteral("socket_id"), socket_id},
                         {QStringLiteral("activity_timeout"), qint64(m_activity_timeout.count())}});
        qCDebug(lcDevPush) << "connected" << socket_id;
        Q_EMIT client_connected(socket_id);
    }
}

// Starting a running timer restarts it. Clearing pinged makes the next expiry send a ping instead
// of closing the socket.
void DevPushServer::reset_idle(Client &client)
{
    client.pinged = false;
    client.idle_timer->start(m_activity_timeout);
}

// Runs in two stages. With the defaults, 120 s of silence bring a ping and 30 s more bring the
// close, 150 s in all; activity in between goes through reset_idle() and starts over.
void DevPushServer::handle_idle(QWebSocket *socket)
{
    auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    if (!it->pinged) {
        it->pinged = true;
        send(socket, QStringLiteral("pusher:ping"), {});
        it->idle_timer->start(m_pong_grace);
        return;
    }
    qCDebug(lcDevPush) << "no pong from" << it->socket_id;
    close_socket(socket, close_pong_missing, QStringLiteral("Pong reply not received"));
}

// Any text counts as activity, even a malformed one. Bad input is answered with an error and the
// socket stays open.
void DevPushServer::handle_text(QWebSocket *socket, const QString &text)
{
    auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    reset_idle(*it);

    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        send_error(socket, 0, QStringLiteral("Malformed message: not a JSON object"));
        return;
    }
    const QJsonObject message = document.object();
    const QJsonValue event_value = message.value(QStringLiteral("event"));
    if (!event_value.isString()) {
        send_error(socket, 0, QStringLiteral("Malformed message: no event"));
        return;
    }
    const QString event = event_value.toString();
    // Clients send "data" as an object; a JSON-encoded string is accepted as well.
    QJsonValue data_value = message.value(QStringLiteral("data"));
    // Text that does not parse to an object becomes an empty one, as does data of another type
    // below. A subscribe then fails on its empty channel name.
    if (data_value.isString())
        data_value = QJsonDocument::fromJson(data_value.toString().toUtf8()).object();
    const QJsonObject data = data_value.toObject();

    if (event == QLatin1String("pusher:ping")) {
        // With answers switched off, the ping has still restarted the idle timer above.
        if (m_answers_pings)
            send(socket, QStringLiteral("pusher:pong"), {});
    } else if (event == QLatin1String("pusher:pong")) {
        // Activity already recorded.
    } else if (event == QLatin1String("pusher:subscribe")) {
        handle_subscribe(socket, *it, data);
    } else if (event == QLatin1String("pusher:unsubscribe")) {
        handle_unsubscribe(socket, *it, data);
    } else if (event.startsWith(QLatin1String("client-"))) {
        send_error(socket, 0, QStringLiteral("Client events are not enabled"));
    } else {
        // The echoed name is cut to 64 characters, so a long event does not come back in full.
        send_error(socket, 0, QStringLiteral("Unsupported event: %1").arg(event.left(64)));
    }
}

// The prefix decides the treatment: presence- is refused, private- needs a signature, and any
// other valid name is public.
void DevPushServer::handle_subscribe(QWebSocket *socket, Client &client, const QJsonObject &data)
{
    const QString channel = data.value(QStringLiteral("channel")).toString();
    if (!valid_channel_name(channel)) {
        send_error(socket, 0, QStringLiteral("Invalid channel name"));
        return;
    }
    // Without this branch a presence channel would be taken for a public one and joined without a
    // signature.
    if (channel.startsWith(QLatin1String("presence-"))) {
        send_error(socket, 0, QStringLiteral("Presence channels are not supported"));
        return;
    }
    if (channel.startsWith(QLatin1String("private-"))) {
        const QString auth = data.value(QStringLiteral("auth")).toString();
        if (!verify_auth(client.socket_id, channel, auth)) {
            qCDebug(lcDevPush) << "refused" << channel << "for" << client.socket_id;
            QJsonObject error{{QStringLiteral("code"), close_unauthorized},
                              {QStringLiteral("message"),
                               QStringLiteral("Invalid signature for %1").arg(channel)}};
            // Uses send() directly, because send_error() has no channel parameter and the client
            // needs to know which subscription failed.
            send(socket, QStringLiteral("pusher:error"), error, channel);
            Q_EMIT subscription_refused(client.socket_id, channel);
            return;
        }
    }
    // A set, so subscribing twice is confirmed twice but does not double the events.
    client.channels.insert(channel);
    send(socket, QStringLiteral("pusher_internal:subscription_succeeded"), {}, channel);
    Q_EMIT subscribed(client.socket_id, channel);
}

// A missing or unknown channel removes nothing. The client gets no reply either way.
void DevPushServer::handle_unsubscribe(QWebSocket *, Client &client, const QJsonObject &data)
{
    client.channels.remove(data.value(QStringLiteral("channel")).toString());
}

// Also runs for refused sockets and may run twice for one socket. client_disconnected is emitted
// only if the socket was still registered.
void DevPushServer::forget(QWebSocket *socket)
{
    auto it = m_clients.find(socket);
    if (it != m_clients.end()) {
        // Copied first, since erasing destroys the Client that holds it.
        const QString socket_id = it->socket_id;
        m_clients.erase(it);
        qCDebug(lcDevPush) << "disconnected" << socket_id;
        Q_EMIT client_disconnected(socket_id);
    }
    // Stops further callbacks while the deletion is pending. The deletion is deferred because this
    // usually runs inside a signal of that same socket.
    socket->disconnect(this);
    socket->deleteLater();
    // Queued, so that shut_down() is not emitted in the middle of a loop that is still closing
    // sockets.
    if (m_shutdown_pending)
        QMetaObject::invokeMethod(this, &DevPushServer::finish_shutdown_when_idle,
                                  Qt::QueuedConnection);
}

// The data is serialized twice: {"a":1} travels as the string "{\"a\":1}" inside the message, and
// empty data as "{}".
void DevPushServer::send(QWebSocket *socket, const QString &event, const QJsonObject &data,
                         const QString &channel)
{
    QJsonObject message{{QStringLiteral("event"), event},
                        {QStringLiteral("data"),
                         QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact))}};
    if (!channel.isEmpty())
        message.insert(QStringLiteral("channel"), channel);
    if (socket->bytesToWrite() > max_unsent_bytes)
        return; // being cut off
    socket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    // Checked again because this message may be the one that crosses the limit. The check above
    // then drops later messages until the queued abort runs.
    if (socket->bytesToWrite() > max_unsent_bytes) {
        qCInfo(lcDevPush) << "cutting off a client that reads nothing";
        // Queued: the caller may be going through the clients.
        QMetaObject::invokeMethod(socket, &QWebSocket::abort, Qt::QueuedConnection);
    }
}

// Code 0 stands for an error without a code and is sent as JSON null.
void DevPushServer::send_error(QWebSocket *socket, int code, const QString &message)
{
    QJsonObject data{{QStringLiteral("message"), message}};
    data.insert(QStringLiteral("code"), code ? QJsonValue(code) : QJsonValue(QJsonValue::Null));
    send(socket, QStringLiteral("pusher:error"), data);
}
