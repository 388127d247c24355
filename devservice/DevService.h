#pragma once

#include "DevHttpServer.h"
#include "DevRequestLog.h"
#include "DevStore.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>

class DevAdminRoutes;
class DevApiRoutes;
class DevBoxController;
class DevBoxServers;
class DevPushServer;
class DevWebPages;

struct DevServiceOptions
{
    QHostAddress listen = QHostAddress::LocalHost;
    quint16 http_port = 8977; // 0: any free port
    quint16 push_port = 8978; // 0: any free port
    QString data_dir;         // empty: the per-user default
    QJsonObject seed;         // empty: the default seed (used only for a new data dir)
    std::chrono::milliseconds box_start_delay{800};
    std::chrono::milliseconds sign_in_token_lifetime = std::chrono::minutes(1);
    std::chrono::seconds access_token_lifetime = std::chrono::days(30);
    // Announced to push clients; idle clients are pinged.
    std::chrono::seconds push_activity_timeout{120};
    // Then closed when no pong comes within this time.
    std::chrono::milliseconds push_pong_grace = std::chrono::seconds(30);
    // An HTTP connection this long without traffic is closed.
    std::chrono::milliseconds http_idle_timeout = std::chrono::minutes(1);
    // A request must arrive whole within this time.
    std::chrono::milliseconds http_request_timeout = std::chrono::seconds(10);
    int http_max_connections = 1024;         // open HTTP connections; past this: 503
    int http_max_connections_per_peer = 256; // the same from one address
    QString admin_token;                     // empty: a random one
    bool log_requests = false;               // one line per request on standard error

    static QString default_data_dir();
};

// The local Quarlo service: REST API and OAuth token endpoint, web pages, analytics sink, push
// server, admin interface, and boxes that are real SSH servers on loopback.
class DevService : public QObject
{
    Q_OBJECT

public:
    explicit DevService(QObject *parent = nullptr);
    ~DevService() override;

    bool start(const DevServiceOptions &options, QString *error);
    // Stops every box server and the push server; emits stopped() once everything has closed.
    void shutdown();

    // "quarlo-devservice ready http=<host>:<port> push=<host>:<port> admin-token=<token>
    // boxes=own-network|shared-network"
    QString ready_line() const;
    quint16 http_port() const { return m_http_port; }
    quint16 push_port() const;
    QString admin_token() const { return m_options.admin_token; }

    // Used by the routes.
    DevStore &store() { return m_store; }
    DevBoxController &boxes() { return *m_boxes; }
    DevPushServer &push() { return *m_push; }
    DevRequestLog &request_log() { return m_request_log; }
    // The analytics sink's events, bounded like the request log.
    DevJsonLog &analytics_events() { return m_analytics_events; }
    // The next `count` requests whose path starts with path_prefix answer with `status` and
    // the body (a JSON error when empty).
    void fail_next_requests(int count, int status, const QString &path_prefix,
                            const QByteArray &body = {});

    // Every request goes through here.
    DevResponse handle(const DevRequest &request);

Q_SIGNALS:
    void stopped();

private:
    DevResponse route(const DevRequest &request);
    void record(const DevRequest &request, int status, bool is_admin);

    DevServiceOptions m_options;
    DevStore m_store;
    DevRequestLog m_request_log;
    DevJsonLog m_analytics_events{DevRequestLog::max_bytes, DevRequestLog::capacity};
    DevHttpServer *m_http = nullptr;
    DevPushServer *m_push = nullptr;
    DevBoxServers *m_box_servers = nullptr;
    DevBoxController *m_boxes = nullptr;
    DevApiRoutes *m_api = nullptr;
    DevWebPages *m_web = nullptr;
    DevAdminRoutes *m_admin = nullptr;
    quint16 m_http_port = 0;
    bool m_shutting_down = false;

    struct InjectedFailure
    {
        int remaining = 0;
        int status = 500;
        QString path_prefix;
        QByteArray body;
    } m_failure;
};
