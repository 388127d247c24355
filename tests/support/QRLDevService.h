#pragma once

// QRLDevService: runs the built quarlo-devservice executable for a test, on free ports with a
// private data dir and a seed, and talks to its admin interface.
//
//   QRLDevService service;
//   QVERIFY2(service.start(), qPrintable(service.error()));
//   settings.host = service.host();             // "http://127.0.0.1:<port>"
//   service.set_box_state(7, "running");
//   auto log = service.request_log();           // what the app sent

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <memory>

class QRLDevService
{
public:
    // The values of the default seed (the app's bundled configuration uses them too).
    static inline const QString client_id = QStringLiteral("quarlo-desktop-dev");
    static inline const QString client_secret = QStringLiteral("quarlo-desktop-dev-secret");
    static inline const QString push_key = QStringLiteral("278d425bdf160c739803");
    static inline const QString push_secret = QStringLiteral("7ad3773142a6692b25b8");
    static inline const QString analytics_token = QStringLiteral("quarlo-dev-analytics");
    static inline const QString scope = QStringLiteral("public boxes public_keys user push web");

    using Form = QList<QPair<QString, QString>>;
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Reply
    {
        int status = 0; // 0: no answer
        QByteArray body;
        QJsonObject json; // empty when the body is not a JSON object
        Headers headers;
        QString error; // transport error text, if any
        QByteArray header(const QByteArray &name) const;
    };

    QRLDevService();
    ~QRLDevService(); // stops the service
    QRLDevService(const QRLDevService &) = delete;
    QRLDevService &operator=(const QRLDevService &) = delete;

    // Time a box takes to start in the service (default 50 ms). Set before start().
    std::chrono::milliseconds box_start_delay{50};

    // Starts the service with the seed (empty: the default seed: user demo/demo with boxes 1
    // "web" running, 2 "api" stopped, 3 "data" suspended) and waits for its ready line (at most
    // 20 s). False with error() set on failure.
    bool start(const QJsonObject &seed = {}, const QStringList &extra_args = {});
    // Stops (SIGTERM, then SIGKILL after 10 s). The data dir is kept until destruction.
    void stop();
    // Stops and starts again with the same data dir (new ports and admin token).
    bool restart();
    // Stops and starts again with the same data dir on the same ports, as a service restarted
    // under its clients (new admin token).
    bool restart_on_same_ports();
    bool is_running() const;
    // Last failure, with the service's standard error output.
    QString error() const { return error_; }
    // What the service printed on standard error so far.
    QString output();
    // Exit code of the last stop, -1 if it crashed or is running.
    int exit_code() const { return exit_code_; }
    qint64 pid() const;

    QString host() const; // "http://127.0.0.1:<port>", no trailing slash
    QUrl url(const QString &path) const;
    QString push_host() const; // "ws://127.0.0.1:<port>"
    quint16 http_port() const { return http_port_; }
    quint16 push_port() const { return push_port_; }
    QString admin_token() const { return admin_token_; }
    // Each box a network of its own (the service runs as root), or this machine's.
    bool boxes_have_own_network() const { return own_network_; }
    QString data_dir() const;

    // HTTP with bounded waits (15 s). Form fields are sent URL-encoded for non-GET requests.
    Reply request(const QByteArray &method, const QString &path, const Form &form = {},
                  const Headers &headers = {});
    // A fresh access token through the password grant (empty on failure).
    QString access_token(const QString &username = QStringLiteral("demo"),
                         const QString &password = QStringLiteral("demo"));
    // An API request (path below /api/v0) with the bearer token.
    Reply api(const QByteArray &method, const QString &path, const QString &token,
              const Form &form = {});

    // Admin interface.
    Reply admin(const QByteArray &method, const QString &path, const Form &form = {});
    QJsonObject create_box(const QString &username, const QString &name,
                           const QString &state = QStringLiteral("stopped"), qint64 id = 0);
    bool delete_box(qint64 id);
    bool set_box_state(qint64 id, const QString &state);
    bool crash_box(qint64 id);
    QJsonArray boxes();         // every box, with "user_id" and "username"
    QJsonObject box(qint64 id); // empty when unknown
    // The next `count` requests whose path starts with path_prefix answer `status`, with the
    // body when one is given (a null body: the service's JSON error; "": an empty body),
    // repeated `repeat` times (answers larger than a request may be).
    bool fail_next_requests(int count, int status,
                            const QString &path_prefix = QStringLiteral("/api/v0/"),
                            const QByteArray &body = QByteArray(), int repeat = 1);
    int revoke_tokens(const QString &username); // -1 on failure
    bool drop_push_connections();
    // Sends the frame as it is to every push socket; the number reached, -1 on failure.
    int send_push_frame(const QByteArray &frame, bool binary = false);
    // On: the push server stops answering pusher:ping, as a server that went silent.
    bool set_push_ignores_pings(bool on);
    QJsonArray analytics_events();
    bool clear_analytics_events();
    // Requests received (admin requests excluded), oldest first; after: sequence number.
    QJsonArray request_log(qint64 after = 0);
    bool clear_request_log();

    static QString executable();
    static QByteArray form_encode(const Form &form);

private:
    bool launch();

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    std::unique_ptr<QNetworkAccessManager> network_;
    QStringList args_;
    QString error_;
    QByteArray stderr_;
    QString admin_token_;
    quint16 http_port_ = 0;
    quint16 push_port_ = 0;
    bool own_network_ = false;
    int exit_code_ = -1;
};
