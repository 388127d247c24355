#pragma once

// The push protocol client: one WebSocket to the push server, the user's private channel signed
// by the service, liveness by ping/pong, and reconnection by close code with a doubling backoff.
// Reports its state and the channel's events through a QRLPusher::Bridge:
//
//   connecting    a socket is being opened (first time or again)
//   connected     the handshake is done and the private channel is subscribed
//   unavailable   the connection failed or was lost; a retry is scheduled
//   disconnected  closed on purpose (close())
//   failed        will not retry: the server or the service refused us for good
//
// Reconnection: close codes 4000-4099 end in `failed`; 4200-4299 reconnect at once (once per
// established connection; again at once would let a server that keeps refusing spin us);
// 4100-4199 and every other loss retry after the backoff (1 s doubling up to 60 s), reset by a
// connection that lasted. The signing request answered 401 (the token is refused: also reported
// as "qrl:token_refused") or 403 (not this user's channel) ends in `failed`; every other answer
// (429, 404, 5xx, ...) and a transport error retry after the backoff. The access token goes only
// to the signing request (redirects are not followed) and never to the log.

#include "QRLPusher.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QWebSocket;
class QJsonObject;

class QRLPushConnection : public QObject
{
    Q_OBJECT

public:
    struct Endpoint
    {
        QUrl socket_url; // ws://host:port/app/<key>?protocol=7&...
        QUrl auth_url;   // <service host>/pusher/auth
        QString user_agent;
    };

    QRLPushConnection(Endpoint endpoint, QRLPushTiming timing,
                      std::shared_ptr<QRLPusher::Bridge> bridge, QObject *parent = nullptr);
    ~QRLPushConnection() override;

    // (Re)opens the connection for the channel with the token, dropping any current one.
    void open(const QString &channel, const QString &token);
    // Closes on purpose: reports `disconnected` and stops retrying.
    void close();

    QString state() const { return m_state; }
    // A retry is waiting on the backoff timer.
    bool retry_pending() const { return m_retry_timer.isActive(); }

private:
    void start_attempt();
    void handle_text(const QString &text);
    void handle_established(const QJsonObject &data);
    void handle_error_event(const QJsonObject &data);
    void request_auth();
    void handle_auth_reply(QNetworkReply *reply);
    void handle_socket_closed();
    void handle_activity_timeout();
    void retry_later(const QString &why);
    void fail(const QString &why);
    void drop_socket();
    void send(const QString &event, const QJsonObject &data);
    void report(const QString &state);
    void log(const QString &message);

    Endpoint m_endpoint;
    QRLPushTiming m_timing;
    std::shared_ptr<QRLPusher::Bridge> m_bridge;
    QNetworkAccessManager *m_network = nullptr;
    QWebSocket *m_socket = nullptr;
    QPointer<QNetworkReply> m_auth_reply;
    QTimer m_connect_timer, m_activity_timer, m_pong_timer, m_retry_timer;
    QElapsedTimer m_subscribed_since;
    QString m_channel;
    QString m_token;
    QString m_socket_id;
    QString m_state;
    std::chrono::milliseconds m_activity{0};
    std::chrono::milliseconds m_backoff{
        0};                     // the last wait used; 0: the next retry waits the initial time
    bool m_wanted = false;      // open() was called and neither close() nor a failure since
    bool m_established = false; // the current socket completed the handshake
};
