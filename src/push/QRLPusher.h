#pragma once

// The app's end of the push channel. The service announces box changes on the user's private
// channel; QRLPusher opens that channel through its protocol client (QRLPushConnection) and
// applies what arrives to the boxes the app already holds.
//
// - `ready`: true once configured from the settings (pusher_key and pusher_host present), set on
//   the main queue after construction. The controller waits for it before calling connect().
// - `connected`: follows only the state texts the connection reports ("qrl:pusher"); connect()
//   and disconnect() never set it themselves.
// - The connection reports through a Bridge: log() for the debug log, post_notification() for
//   "qrl:pusher" (state text: connecting, connected, unavailable, disconnected, failed),
//   "qrl:box_updated" (the event's data, {"box": {...}}) and "qrl:token_refused" (the service
//   refused the access token the channel was opened with: the token is dropped, as after an API
//   call answered 401, if it is still the app's token). The bridge outlives QRLPusher if the
//   connection still holds it; its delegate is cleared at destruction so a late report reaches
//   nothing.
// - Box updates only touch boxes already in qrl_app()->boxes(); they never create one.
//
// Everything runs on the main thread. connect() and disconnect() may be called from any thread:
// they only schedule the work.

#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

class QRLPushConnection;

// Intervals of the push connection; tests shorten them.
struct QRLPushTiming
{
    using milliseconds = std::chrono::milliseconds;
    milliseconds backoff_initial{1000}; // first retry after a failed or lost connection
    milliseconds backoff_max{60000};    // the doubling stops here
    milliseconds pong_timeout{30000};   // wait for pusher:pong after our ping
    // Silence after which we ping: the server's activity_timeout, at most this.
    milliseconds max_activity_timeout{120000};
    // A subscribed connection that lived this long resets the backoff to its initial value.
    milliseconds stable_connection{30000};
    // From opening the socket to the subscribed channel (handshake and signing included).
    milliseconds connect_timeout{20000};
};

class QRLPusher : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool ready READ ready NOTIFY ready_changed)
    Q_PROPERTY(bool connected READ connected NOTIFY connected_changed)
    // The last state text the connection reported (empty before the first one).
    Q_PROPERTY(QString state READ state NOTIFY state_changed)

public:
    // The object through which the protocol client reports. Virtual so that a test can record
    // what passes through it.
    class Bridge
    {
    public:
        virtual ~Bridge() = default;
        // Writes the message to the debug log.
        virtual void log(const QString &message);
        // Hands the notification to the delegate, if there still is one.
        virtual void post_notification(const QString &name, const QString &message);

        QRLPusher *delegate = nullptr;
    };
    using Timing = QRLPushTiming;

    explicit QRLPusher(QObject *parent = nullptr, Timing timing = {});
    ~QRLPusher() override;

    bool ready() const { return m_ready; }
    bool connected() const { return m_connected; }
    QString state() const { return m_state; }
    const std::shared_ptr<Bridge> &bridge() const { return m_bridge; }

    // Schedules on the main queue: read the current user's id and the access token, then open
    // the connection and subscribe to private-user-<id>. Nothing happens before `ready`, or
    // without a user id or token.
    void connect();
    // Schedules on the main queue: close the connection on purpose.
    void disconnect();

    // The single entry for what the connection reports (see the header comment).
    void pusher_did_notify(const QString &name, const QString &message);

Q_SIGNALS:
    void ready_changed();
    void connected_changed();
    void state_changed();

private:
    void configure();
    void open_connection();
    void apply_box_update(const QString &message);
    void token_refused();
    void set_ready(bool ready);
    void set_connected(bool connected);
    void set_state(const QString &state);

    Timing m_timing;
    std::shared_ptr<Bridge> m_bridge;
    QRLPushConnection *m_connection = nullptr;
    bool m_ready = false;
    bool m_connected = false;
    QString m_state;
    QString m_opened_token; // the token of the last open_connection()
};
