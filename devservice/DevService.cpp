/*
 * Ties the store, push server, HTTP server, route handlers and boxes together and passes HTTP
 * requests through one function. start comes first and brings the parts up in order of dependence,
 * returning at the first failure. handle answers with an injected failure or with the first route
 * handler that accepts the request, then logs the status, which for a deferred answer happens when
 * the answer arrives. shutdown stops the boxes, closes the listeners and leads to stopped().
 */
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

// An IPv6 address goes in brackets, as in "[::1]:8977", so that its own colons cannot be confused
// with the one before the port.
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

// The boxes are stopped here, while m_store still exists: child objects are deleted later, by the
// QObject destructor, after the members are gone. The three route handlers have no parent and are
// deleted by hand. The pointers may still be null when start failed early.
DevService::~DevService()
{
    if (m_boxes)
        m_boxes->stop_all();
    delete m_api;
    delete m_web;
    delete m_admin;
}

bool DevService::start(const DevServiceOptions &options, QString *error)
{
    m_options = options;
    // The defaults are written back into m_options, so ready_line and admin_token() report the
    // values really in use.
    if (m_options.data_dir.isEmpty())
        m_options.data_dir = DevServiceOptions::default_data_dir();
    if (m_options.admin_token.isEmpty())
        m_options.admin_token = DevSecrets::random_token();
    // Must be set before open, which uses it to drop expired tokens from a loaded state.
    m_store.access_token_lifetime = m_options.access_token_lifetime;
    if (!m_store.open(m_options.data_dir, m_options.seed, error))
        return false;
    m_store.sign_in_token_lifetime = m_options.sign_in_token_lifetime;
    // seeded() is true only when open made a new state, so this is the case of a seed given for a
    // data dir that already has one.
    if (!m_store.seeded() && !m_options.seed.isEmpty())
        qInfo("quarlo-devservice: %s already holds state; the seed is not applied",
              qPrintable(m_options.data_dir));

    m_push = new DevPushServer(m_store.push_key(), m_store.push_secret(), this);
    m_push->set_activity_timeout(m_options.push_activity_timeout);
    m_push->set_pong_grace(m_options.push_pong_grace);
    if (!m_push->listen(m_options.listen, m_options.push_port)) {
        *error = QStringLiteral("push server cannot listen on %1:%2: %3")
                     .arg(m_options.listen.toString())
                     .arg(m_options.push_port)
                     .arg(m_push->error_string());
        return false;
    }
    connect(m_push, &DevPushServer::shut_down, this, &DevService::stopped);

    // The route handlers are made before the HTTP server listens, because handle calls them.
    m_api = new DevApiRoutes(*this);
    m_web = new DevWebPages(*this);
    m_admin = new DevAdminRoutes(*this);
    m_http = new DevHttpServer([this](const DevRequest &r) { return handle(r); }, this);
    m_http->set_idle_timeout(m_options.http_idle_timeout);
    m_http->set_request_timeout(m_options.http_request_timeout);
    m_http->set_connection_caps(m_options.http_max_connections,
                                m_options.http_max_connections_per_peer);
    m_http_port = m_http->listen_on(m_options.listen, m_options.http_port, error);
    // A port of 0 means failure. *error then holds the reason from listen_on, which is placed
    // inside the longer message.
    if (!m_http_port) {
        *error = QStringLiteral("HTTP server cannot listen on %1:%2: %3")
                     .arg(m_options.listen.toString())
                     .arg(m_options.http_port)
                     .arg(*error);
        return false;
    }

    m_box_servers = new DevBoxServers(m_options.data_dir, this);
    if (m_box_servers->network() == DevBoxHost::Network::Shared)
        qWarning("quarlo-devservice: cannot make network namespaces (not root): the boxes share "
                 "this machine's network, so a server in a box takes this machine's port");
    m_boxes = new DevBoxController(m_store, m_box_servers, m_push, m_options.box_start_delay, this);
    m_boxes->resume();
    return true;
}

void DevService::shutdown()
{
    // A second call does nothing, so it cannot schedule a second stopped().
    if (m_shutting_down)
        return;
    m_shutting_down = true;
    if (m_boxes)
        m_boxes->stop_all();
    if (m_http) {
        for (QTcpServer *server : m_http->servers())
            server->close();
    }
    // A listening push server reports its end through shut_down, which start connected to stopped.
    // Without one, the timer emits stopped from the event loop, after shutdown has returned, so a
    // caller that connects right after the call still gets it.
    if (m_push && m_push->is_listening())
        m_push->shutdown();
    else
        QTimer::singleShot(0, this, &DevService::stopped);
}

quint16 DevService::push_port() const
{
    return m_push ? m_push->port() : 0;
}

QString DevService::ready_line() const
{
    const QString host = host_text(m_options.listen);
    const bool own_network = m_box_servers && m_box_servers->network() == DevBoxHost::Network::Own;
    return QStringLiteral("quarlo-devservice ready http=%1:%2 push=%1:%3 admin-token=%4 boxes=%5")
        .arg(host)
        .arg(m_http_port)
        .arg(push_port())
        .arg(m_options.admin_token,
             own_network ? QStringLiteral("own-network") : QStringLiteral("shared-network"));
}

void DevService::fail_next_requests(int count, int status, const QString &path_prefix,
                                    const QByteArray &body)
{
    // Replaces an earlier injection, even one not used up; a count of 0 switches injection off.
    m_failure = {count, status, path_prefix, body};
}

DevResponse DevService::handle(const DevRequest &request)
{
    // Matches "/admin" and paths below it, but not "/administrator". Admin requests are exempt
    // from injected failures, so the interface can still be used to end them.
    const bool is_admin = request.path == QLatin1String("/admin") ||
                          request.path.startsWith(QLatin1String("/admin/"));
    DevResponse response;
    if (!is_admin && m_failure.remaining > 0 && request.path.startsWith(m_failure.path_prefix)) {
        // With a count of 2, the first two matching requests fail and the third is routed
        // normally. An empty prefix matches each path outside the admin interface.
        --m_failure.remaining;
        response =
            DevResponse::error(m_failure.status, QStringLiteral("injected_failure"),
                               QStringLiteral("failure injected through the admin interface"));
        // Tests for null, not empty: an empty but non-null body replaces the JSON error too.
        if (!m_failure.body.isNull())
            response.body = m_failure.body;
    } else if (request.method == QLatin1String("HEAD")) {
        // Answered like GET; the HTTP server leaves the body out.
        DevRequest get = request;
        // Only the copy becomes GET, so the log still shows HEAD.
        get.method = QStringLiteral("GET");
        response = route(get);
    } else {
        response = route(request);
    }
    if (response.deferred) {
        // Recorded once the answer is known.
        QPointer<DevService> self(this);
        // The wrapper keeps its own copy of the request, since the reference may be gone when the
        // answer comes. If the service has been deleted by then, self is null and only the
        // recording is skipped; done is still called.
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
    // Admin requests stay out of the log that tests read, but the console line below covers them
    // too.
    if (!is_admin)
        m_request_log.record(request, status);
    if (m_options.log_requests)
        qInfo("%s %s %d", qPrintable(request.method), qPrintable(request.path.left(200)), status);
}

DevResponse DevService::route(const DevRequest &request)
{
    // The order matters: the first handler to return a response wins, and the later ones are not
    // asked.
    if (auto r = m_admin->handle(request))
        return *r;
    if (auto r = m_api->handle(request))
        return *r;
    if (auto r = m_web->handle(request))
        return *r;
    return DevResponse::error(404, QStringLiteral("not_found"),
                              QStringLiteral("no route for %1").arg(request.path));
}
