#pragma once

// The dev service's push server: a WebSocket server speaking Pusher Channels protocol 7 as
// described in PUSH-PROTOCOL.md, so that the app's push client and the official pusher-js client
// can both connect to it.
//
// - Clients connect to ws://<host>:<port>/app/<key>?protocol=7&... A wrong key is answered with
//   pusher:error 4001 and a close with 4001; a protocol other than 7 with 4007 (4008 when absent).
// - Right after the socket opens the server sends pusher:connection_established with a fresh
//   socket id ("<n>.<n>") and the activity timeout in seconds.
// - Public channels need no authorisation. Private channels ("private-...") need the auth text
//   "<key>:<hex HMAC-SHA256(secret, "<socket id>:<channel>")>"; a subscription whose signature
//   does not verify is refused with pusher:error 4009 and the socket stays open.
// - Pings are answered with pongs. A client silent for the activity timeout is pinged; still
//   silent after the pong grace, it is closed with 4201 so that it reconnects.
// - Shutdown and drop_all_connections close every socket with 4200 (clients reconnect at once).
// - Server-to-client messages carry "data" as a JSON-encoded string.
// Everything runs on the thread that owns the object; malformed frames get a pusher:error and
// never bring the server down. Frames a server must refuse outright (unmasked ones, invalid close
// codes) are caught in front of it by DevWebSocketFrameGuard.

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <chrono>

class DevWebSocketFrameGuard;
class QTimer;
class QWebSocket;
class QWebSocketServer;

class DevPushServer : public QObject
{
    Q_OBJECT

public:
    DevPushServer(QString app_key, QString app_secret, QObject *parent = nullptr);
    ~DevPushServer() override;

    // Starts listening (port 0 = let the OS choose). False when the port cannot be bound; see
    // error_string().
    bool listen(const QHostAddress &address, quint16 port);
    bool is_listening() const;
    QHostAddress address() const;
    quint16 port() const;
    QString error_string() const;
    QString app_key() const { return m_app_key; }

    // Sends the event to every socket subscribed to the channel, with data encoded as a JSON
    // string. Returns the number of sockets it was sent to.
    int publish(const QString &channel, const QString &event, const QJsonObject &data);

    // Sends the frame as it is (text, or binary when asked) to every socket that completed the
    // handshake, so that a client's tests can see how it takes frames no server should send.
    // Returns the number of sockets it was sent to.
    int send_raw_frame(const QByteArray &frame, bool binary);

    // Closes every socket with 4200 (clients reconnect at once); keeps listening.
    void drop_all_connections();
    // Closes every socket with the given close code and reason (at most 123 bytes); keeps
    // listening. Lets a client's tests see each class of close code.
    void close_all_connections(int code, const QString &reason);
    // Off: pusher:ping messages get no pusher:pong, as from a server that went silent (default on).
    void set_answers_pings(bool on) { m_answers_pings = on; }
    // Closes every socket with 4200 and stops listening; emits shut_down() once every socket has
    // gone (at most a couple of seconds later), so a caller can quit the event loop then.
    void shutdown();

    // Lower-case hex HMAC-SHA256 of "<socket_id>:<channel>" keyed with the secret.
    static QString sign(const QString &secret, const QString &socket_id, const QString &channel);
    // The auth text a client presents to subscribe to a private channel: "<key>:<hex>".
    QString auth_for(const QString &socket_id, const QString &channel) const;

    // Open sockets that completed the handshake.
    int connection_count() const;
    // Sockets currently subscribed to the channel.
    int subscriber_count(const QString &channel) const;

    // Activity timeout announced to clients (in whole seconds, as the protocol has it) and used
    // for the server's own idle check (default 120 s). Applies to connections opened afterwards.
    void set_activity_timeout(std::chrono::seconds timeout);
    std::chrono::seconds activity_timeout() const { return m_activity_timeout; }
    // How long a pinged idle client has to answer before it is closed (default 30 s). Applies to
    // connections opened afterwards.
    void set_pong_grace(std::chrono::milliseconds grace);

Q_SIGNALS:
    void client_connected(const QString &socket_id);
    void client_disconnected(const QString &socket_id);
    void subscribed(const QString &socket_id, const QString &channel);
    void subscription_refused(const QString &socket_id, const QString &channel);
    // After shutdown(): every socket has closed (or the close handshake timed out).
    void shut_down();

private:
    struct Client
    {
        QString socket_id;
        QSet<QString> channels;
        QTimer *idle_timer = nullptr;
        bool pinged = false;
    };

    void accept_pending();
    void handle_text(QWebSocket *socket, const QString &text);
    void handle_subscribe(QWebSocket *socket, Client &client, const QJsonObject &data);
    void handle_unsubscribe(QWebSocket *socket, Client &client, const QJsonObject &data);
    void handle_idle(QWebSocket *socket);
    void reset_idle(Client &client);
    void forget(QWebSocket *socket);
    void finish_shutdown_when_idle();
    bool verify_auth(const QString &socket_id, const QString &channel, const QString &auth) const;

    static void send(QWebSocket *socket, const QString &event, const QJsonObject &data,
                     const QString &channel = {});
    static void send_error(QWebSocket *socket, int code, const QString &message);

    QString m_app_key;
    QString m_app_secret;
    // Clients reach m_server, on an internal loopback port, only through the guard.
    QWebSocketServer *m_server = nullptr;
    DevWebSocketFrameGuard *m_guard = nullptr;
    QString m_listen_error;
    QHash<QWebSocket *, Client> m_clients;
    std::chrono::seconds m_activity_timeout{120};
    std::chrono::milliseconds m_pong_grace = std::chrono::seconds(30);
    bool m_answers_pings = true;
    bool m_shutting_down = false;
    bool m_shutdown_pending = false;
    QTimer *m_shutdown_timer = nullptr;
};
