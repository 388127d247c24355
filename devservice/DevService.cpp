#include "DevService.h"

#include "DevAdminRoutes.h"
#include "DevApiRoutes.h"
#include "DevBoxController.h"
#include "DevBoxServers.h"
#include "DevPushServer.h"
#include "DevSecrets.h"
#include "DevWebPages.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>

namespace {

QString host_text(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QStringLiteral("[%1]").arg(address.toString())
               : address.toString();
}
} // namespace

QString DevServiceOptions::default_data_dir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("quarlo-devservice"));
}

DevService::DevService(QObject *parent) : QObject(parent) {}

DevService::~DevService()
{
    if (boxes_)
        boxes_->stop_all();
    delete api_;
    delete web_;
    delete admin_;
}

bool DevService::start(const DevServiceOptions &options, QString *error)
{
    options_ = options;
    if (options_.data_dir.isEmpty())
        options_.data_dir = DevServiceOptions::default_data_dir();
    if (options_.admin_token.isEmpty())
        options_.admin_token = DevSecrets::random_token();
    store_.access_token_lifetime_s = options_.access_token_lifetime_s;
    if (!store_.open(options_.data_dir, options_.seed, error))
        return false;
    store_.sign_in_token_lifetime_ms = options_.sign_in_token_lifetime_ms;
    if (!store_.seeded() && !options_.seed.isEmpty())
        qInfo("quarlo-devservice: %s already holds state; the seed is not applied",
              qPrintable(options_.data_dir));

    push_ = new DevPushServer(store_.push_key(), store_.push_secret(), this);
    push_->set_activity_timeout(options_.push_activity_timeout_s);
    push_->set_pong_grace_ms(options_.push_pong_grace_ms);
    if (!push_->listen(options_.listen, options_.push_port)) {
        *error = QStringLiteral("push server cannot listen on %1:%2: %3")
                     .arg(options_.listen.toString())
                     .arg(options_.push_port)
                     .arg(push_->error_string());
        return false;
    }
    connect(push_, &DevPushServer::shut_down, this, &DevService::stopped);

    api_ = new DevApiRoutes(*this);
    web_ = new DevWebPages(*this);
    admin_ = new DevAdminRoutes(*this);
    http_ = new DevHttpServer([this](const DevRequest &r) { return handle(r); }, this);
    http_->set_idle_timeout_ms(options_.http_idle_timeout_ms);
    http_->set_request_timeout_ms(options_.http_request_timeout_ms);
    http_->set_connection_caps(options_.http_max_connections,
                               options_.http_max_connections_per_peer);
    http_port_ = http_->listen_on(options_.listen, options_.http_port, error);
    if (!http_port_) {
        *error = QStringLiteral("HTTP server cannot listen on %1:%2: %3")
                     .arg(options_.listen.toString())
                     .arg(options_.http_port)
                     .arg(*error);
        return false;
    }

    box_servers_ = new DevBoxServers(options_.data_dir, this);
    if (box_servers_->network() == DevBoxHost::Network::Shared)
        qWarning("quarlo-devservice: cannot make network namespaces (not root): the boxes share "
                 "this machine's network, so a server in a box takes this machine's port");
    boxes_ = new DevBoxController(store_, box_servers_, push_, options_.box_start_delay_ms, this);
    boxes_->resume();
    return true;
}

void DevService::shutdown()
{
    if (shutting_down_)
        return;
    shutting_down_ = true;
    if (boxes_)
        boxes_->stop_all();
    if (http_) {
        for (QTcpServer *server : http_->servers())
            server->close();
    }
    if (push_ && push_->is_listening())
        push_->shutdown();
    else
        QTimer::singleShot(0, this, &DevService::stopped);
}

quint16 DevService::push_port() const
{
    return push_ ? push_->port() : 0;
}

QString DevService::ready_line() const
{
    const QString host = host_text(options_.listen);
    const bool own_network = box_servers_ && box_servers_->network() == DevBoxHost::Network::Own;
    return QStringLiteral("quarlo-devservice ready http=%1:%2 push=%1:%3 admin-token=%4 boxes=%5")
        .arg(host)
        .arg(http_port_)
        .arg(push_port())
        .arg(options_.admin_token,
             own_network ? QStringLiteral("own-network") : QStringLiteral("shared-network"));
}

void DevService::fail_next_requests(int count, int status, const QString &path_prefix,
                                    const QByteArray &body)
{
    failure_ = {count, status, path_prefix, body};
}

DevResponse DevService::handle(const DevRequest &request)
{
    const bool is_admin = request.path == QLatin1String("/admin") ||
                          request.path.startsWith(QLatin1String("/admin/"));
    DevResponse response;
    if (!is_admin && failure_.remaining > 0 && request.path.startsWith(failure_.path_prefix)) {
        --failure_.remaining;
        response =
            DevResponse::error(failure_.status, QStringLiteral("injected_failure"),
                               QStringLiteral("failure injected through the admin interface"));
        if (!failure_.body.isNull())
            response.body = failure_.body;
    } else if (request.method == QLatin1String("HEAD")) {
        // Answered like GET; the HTTP server leaves the body out.
        DevRequest get = request;
        get.method = QStringLiteral("GET");
        response = route(get);
    } else {
        response = route(request);
    }
    if (response.deferred) {
        // Recorded once the answer is known.
        QPointer<DevService> self(this);
        response.deferred = [self, request, is_admin,
                             work = std::move(response.deferred)](DevResponse::Completion done) {
            work([self, request, is_admin, done](const DevResponse &later) {
                if (self)
                    self->record(request, later.status, is_admin);
                done(later);
            });
        };
        return response;
    }
    record(request, response.status, is_admin);
    return response;
}

void DevService::record(const DevRequest &request, int status, bool is_admin)
{
    if (!is_admin)
        request_log_.record(request, status);
    if (options_.log_requests)
        qInfo("%s %s %d", qPrintable(request.method), qPrintable(request.path.left(200)), status);
}

DevResponse DevService::route(const DevRequest &request)
{
    if (auto r = admin_->handle(request))
        return *r;
    if (auto r = api_->handle(request))
        return *r;
    if (auto r = web_->handle(request))
        return *r;
    return DevResponse::error(404, QStringLiteral("not_found"),
                              QStringLiteral("no route for %1").arg(request.path));
}
