#include "DevHttpServer.h"

#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QPointer>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Hands each accepted socket to a setup function before the HTTP layer sees it, so that the
// setup's handlers run first. A connection the admission function refuses is closed at once.
class AdoptingTcpServer : public QTcpServer
{
public:
    AdoptingTcpServer(std::function<bool(qintptr)> admit, std::function<void(QTcpSocket *)> adopt,
                      QObject *parent)
        : QTcpServer(parent), m_admit(std::move(admit)), m_adopt(std::move(adopt))
    {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (!m_admit(descriptor))
            return;
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        m_adopt(socket);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        addPendingConnection(socket);
    }

private:
    std::function<bool(qintptr)> m_admit;
    std::function<void(QTcpSocket *)> m_adopt;
};

// Follows the requests on a connection's byte stream (request line and header lines, then
// Content-Length bytes of body), to judge each request's head before the HTTP layer parses it
// and to know whether a request is under way. A chunked body is not followed: the framer waits
// for the request to be handled (resume()).
class RequestFramer
{
public:
    // Header lines of one request at most; the HTTP layer drops them all past this number.
    static constexpr int max_headers = 100;

    // False when the request now being received has too many header lines.
    bool feed(const QByteArray &bytes)
    {
        for (qsizetype at = 0; at < bytes.size();) {
            if (m_state == State::Lost)
                return true;
            if (m_state == State::Body) {
                const qint64 take = qMin<qint64>(m_body_left, bytes.size() - at);
                m_body_left -= take;
                at += take;
                if (m_body_left == 0)
                    start_request();
                continue;
            }
            const char c = bytes.at(at++);
            m_started = true;
            if (c != '\n') {
                if (m_line.size() < 64)
                    m_line += c;
                continue;
            }
            if (m_line.endsWith('\r'))
                m_line.chop(1);
            if (m_line.isEmpty() && m_lines == 0) {
                m_started = false; // blank lines before a request count for nothing
                continue;
            }
            if (m_line.isEmpty()) {
                end_head();
                continue;
            }
            if (++m_lines > max_headers + 1) // the request line and the headers
                return false;
            const QByteArray lower = m_line.toLower();
            if (lower.startsWith("content-length:"))
                m_content_length = lower.mid(15).trimmed().toLongLong();
            else if (lower.startsWith("transfer-encoding:") && lower.contains("chunked"))
                m_chunked = true;
            m_line.clear();
        }
        return true;
    }

    bool mid_request() const { return m_state != State::Head || m_started; }

    // The request was handled: what follows is the next one.
    void resume()
    {
        if (m_state == State::Lost)
            start_request();
    }

private:
    enum class State { Head, Body, Lost };

    void start_request()
    {
        m_state = State::Head;
        m_started = false;
        m_lines = 0;
        m_line.clear();
        m_content_length = 0;
        m_chunked = false;
    }

    void end_head()
    {
        m_line.clear();
        if (m_chunked) {
            m_state = State::Lost;
        } else if (m_content_length > 0) {
            m_state = State::Body;
            m_body_left = m_content_length;
        } else {
            start_request();
        }
    }

    State m_state = State::Head;
    bool m_started = false;
    int m_lines = 0;
    QByteArray m_line; // the start of the current line, enough to tell the headers that count
    qint64 m_content_length = 0;
    bool m_chunked = false;
    qint64 m_body_left = 0;
};

// A short answer written straight to a connection that is then closed, before or instead of
// the HTTP layer.
QByteArray closing_answer(int status, const QByteArray &reason, const QByteArray &code)
{
    const QByteArray body = R"({"error":")" + code + R"("})";
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

// True when the comma-separated header value lists the token (case-insensitive).
bool has_token(const QByteArray &value, const QByteArray &token)
{
    for (const QByteArray &part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// A header line without line breaks, so no value can add headers of its own.
QByteArray header_line(QByteArray name, QByteArray value)
{
    name.replace('\r', "").replace('\n', "");
    value.replace('\r', "").replace('\n', "");
    return name + ": " + value + "\r\n";
}

QByteArray answer_bytes(const DevResponse &response, bool head, bool close, bool http10)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                     reason_phrase(response.status) + "\r\n";
    out += header_line("Content-Type", response.content_type);
    out += header_line("Content-Length", QByteArray::number(response.body.size()));
    out += header_line("Cache-Control", "no-store");
    for (const auto &h : response.headers)
        out += header_line(h.first, h.second);
    if (close)
        out += header_line("Connection", "close");
    else if (http10)
        out += header_line("Connection", "keep-alive");
    out += "\r\n";
    // A HEAD answer announces the body's length but carries none.
    if (!head)
        out += response.body;
    return out;
}

QString method_name(QHttpServerRequest::Method m)
{
    const char *key = QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(m));
    return key ? QString::fromLatin1(key).toUpper() : QStringLiteral("UNKNOWN");
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool form_decode(const QByteArray &in, QString *out)
{
    QByteArray bytes;
    bytes.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%') {
            if (i + 2 >= in.size())
                return false;
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            bytes += char(hi * 16 + lo);
            i += 2;
        } else {
            bytes += c;
        }
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    *out = decoder.decode(bytes);
    return !decoder.hasError();
}

} // namespace

QByteArray DevRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

QString DevRequest::field(const QString &name) const
{
    for (const auto &f : form)
        if (f.first == name)
            return f.second;
    return {};
}

bool DevRequest::has_field(const QString &name) const
{
    for (const auto &f : form)
        if (f.first == name)
            return true;
    return false;
}

QString DevRequest::bearer_token() const
{
    const QByteArray value = header("Authorization").trimmed();
    if (value.size() < 7 || value.left(7).toLower() != "bearer ")
        return {};
    return QString::fromLatin1(value.mid(7).trimmed());
}

bool DevRequest::parse_form(const QByteArray &body, QList<QPair<QString, QString>> *fields,
                            QString *error)
{
    fields->clear();
    if (body.isEmpty())
        return true;
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        QString key, value;
        if (!form_decode(eq < 0 ? pair : pair.left(eq), &key) ||
            (eq >= 0 && !form_decode(pair.mid(eq + 1), &value))) {
            *error = QStringLiteral("malformed form encoding");
            return false;
        }
        if (key.isEmpty()) {
            *error = QStringLiteral("form field without a name");
            return false;
        }
        fields->append({key, value});
    }
    return true;
}

DevResponse DevResponse::json(int status, const QJsonObject &object)
{
    DevResponse r;
    r.status = status;
    r.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return r;
}

DevResponse DevResponse::error(int status, const QString &code, const QString &message)
{
    QJsonObject o{{"error", code}};
    if (!message.isEmpty())
        o.insert(QStringLiteral("error_description"), message);
    return json(status, o);
}

DevResponse DevResponse::html(int status, const QString &page)
{
    DevResponse r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = page.toUtf8();
    return r;
}

DevResponse DevResponse::redirect(const QByteArray &location)
{
    DevResponse r = html(302, QStringLiteral("<!DOCTYPE html><title>Redirect</title>"));
    r.headers.emplaceBack("Location", location);
    return r;
}

struct DevHttpServer::Answer
{
    bool ready = false;
    bool close = false; // close the connection once this answer is sent
    QByteArray bytes;
};

struct DevHttpServer::Connection
{
    QHostAddress peer;
    QTimer *idle = nullptr;
    QTimer *deadline = nullptr; // for the request under way
    RequestFramer framer;
    qint64 received = 0; // bytes since the last answer went out
    bool rejected = false;
    bool version_known = false;
    bool http10 = false;
    bool closing = false; // the last answer closes the connection; later requests go unanswered
    std::deque<std::shared_ptr<Answer>> answers; // in request order
};

DevHttpServer::DevHttpServer(Handler handler, QObject *parent)
    : QAbstractHttpServer(parent), m_handler(std::move(handler))
{}

DevHttpServer::~DevHttpServer()
{
    qDeleteAll(m_connections);
}

quint16 DevHttpServer::listen_on(const QHostAddress &address, quint16 port, QString *error)
{
    auto *server = new AdoptingTcpServer([this](qintptr descriptor) { return admit(descriptor); },
                                         [this](QTcpSocket *socket) { adopt(socket); }, this);
    if (!server->listen(address, port)) {
        *error = server->errorString();
        delete server;
        return 0;
    }
    bind(server);
    return server->serverPort();
}

bool DevHttpServer::admit(qintptr descriptor)
{
    const int fd = int(descriptor);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    QHostAddress peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        peer.setAddress(reinterpret_cast<const sockaddr *>(&address));
    if (m_connections.size() < m_max_connections &&
        m_connections_per_peer.value(peer) < m_max_connections_per_peer)
        return true;
    // Over a cap: answered and closed at once, without an object or a timer for it.
    const QByteArray answer = closing_answer(503, "Service Unavailable", "too_many_connections");
    [[maybe_unused]] const auto sent =
        ::send(fd, answer.constData(), size_t(answer.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return false;
}

void DevHttpServer::adopt(QTcpSocket *socket)
{
    auto *connection = new Connection;
    connection->peer = socket->peerAddress();
    m_connections.insert(socket, connection);
    ++m_connections_per_peer[connection->peer];
    connect(socket, &QObject::destroyed, this, [this, socket] {
        Connection *gone = m_connections.take(socket);
        if (gone && --m_connections_per_peer[gone->peer] <= 0)
            m_connections_per_peer.remove(gone->peer);
        delete gone;
    });

    // A request has a deadline to arrive whole, however slowly its bytes trickle in.
    connection->deadline = new QTimer(socket);
    connection->deadline->setSingleShot(true);
    connection->deadline->setInterval(m_request_timeout);
    connect(connection->deadline, &QTimer::timeout, socket, [connection, socket] {
        if (connection->rejected || !connection->framer.mid_request())
            return;
        connection->rejected = true;
        socket->readAll();
        socket->write(closing_answer(408, "Request Timeout", "request_timeout"));
        socket->disconnectFromHost();
        // A peer that reads nothing either is cut off when the idle timeout comes.
    });

    // Closed when no byte moves either way for the idle timeout (an answer being worked on
    // keeps it open).
    connection->idle = new QTimer(socket);
    connection->idle->setSingleShot(true);
    connect(connection->idle, &QTimer::timeout, socket, [connection, socket] {
        if (!connection->answers.empty()) {
            connection->idle->start();
            return;
        }
        if (socket->bytesToWrite() > 0)
            socket->abort(); // the peer reads nothing: no orderly close would get through
        else
            socket->disconnectFromHost();
    });
    connection->idle->start(m_idle_timeout);

    // Connected before the HTTP layer's own handler, so this runs first: counts what the
    // connection sends since its last answer, cuts off oversized requests before the HTTP layer
    // buffers them, and notes the HTTP version of the first request line.
    connect(socket, &QTcpSocket::readyRead, socket, [connection, socket] {
        connection->idle->start();
        if (connection->rejected) {
            socket->readAll();
            return;
        }
        // Too many header lines: 431, before the HTTP layer parses the request without them.
        if (!connection->framer.feed(socket->peek(socket->bytesAvailable()))) {
            connection->rejected = true;
            socket->readAll();
            socket->write(
                closing_answer(431, "Request Header Fields Too Large", "too_many_headers"));
            socket->disconnectFromHost();
            return;
        }
        if (!connection->framer.mid_request())
            connection->deadline->stop();
        else if (!connection->deadline->isActive())
            connection->deadline->start();
        if (!connection->version_known) {
            const QByteArray start = socket->peek(8192);
            const qsizetype end = start.indexOf('\n');
            if (end >= 0 || start.size() >= 8192) {
                connection->version_known = true;
                connection->http10 = start.left(end).trimmed().endsWith(" HTTP/1.0");
            }
        }
        connection->received += socket->bytesAvailable();
        if (connection->received <= DevHttpServer::max_request_bytes + 64 * 1024)
            return;
        socket->readAll();
        connection->rejected = true;
        socket->write(closing_answer(413, "Payload Too Large", "payload_too_large"));
        socket->disconnectFromHost();
    });
    connect(socket, &QTcpSocket::bytesWritten, socket, [connection] {
        connection->received = 0;
        connection->idle->start();
    });
}

bool DevHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    Connection *connection = m_connections.value(socket);
    if (!connection || connection->closing || connection->rejected)
        return true;
    connection->framer.resume();
    if (!connection->framer.mid_request())
        connection->deadline->stop();

    DevRequest r;
    r.method = method_name(request.method());
    r.path = request.url().path();
    r.query = request.query();
    r.headers = request.headers();
    r.body = request.body();
    r.remote = request.remoteAddress();

    const QByteArray connection_header = r.header("Connection");
    const bool close = connection->http10 ? !has_token(connection_header, "keep-alive")
                                          : has_token(connection_header, "close");
    const bool head = r.method == QLatin1String("HEAD");
    connection->closing = close;
    auto answer = std::make_shared<Answer>();
    answer->close = close;
    connection->answers.push_back(answer);

    DevResponse response;
    if (r.header("Upgrade").toLower().contains("websocket")) {
        // WebSocket clients belong on the push port. The HTTP layer would answer this request
        // once more on its own (missingHandler), so this answer closes the connection.
        response = DevResponse::error(404, QStringLiteral("not_found"),
                                      QStringLiteral("WebSocket connections go to the push port"));
        connection->closing = true;
        answer->close = true;
    } else if (r.body.size() > max_request_bytes) {
        response = DevResponse::error(413, QStringLiteral("payload_too_large"));
    } else {
        const QByteArray type = r.header("Content-Type").toLower();
        if (!r.body.isEmpty() &&
            (type.isEmpty() || type.startsWith("application/x-www-form-urlencoded")))
            DevRequest::parse_form(r.body, &r.form, &r.form_error);
        response = m_handler(r);
    }

    const bool http10 = connection->http10;
    if (response.deferred) {
        QPointer<QTcpSocket> alive(socket);
        QPointer<DevHttpServer> self(this);
        response.deferred([self, alive, answer, head, close, http10](const DevResponse &later) {
            answer->bytes = answer_bytes(later, head, close, http10);
            answer->ready = true;
            if (self && alive)
                self->flush(alive);
        });
    } else {
        answer->bytes = answer_bytes(response, head, answer->close, http10);
        answer->ready = true;
        flush(socket);
    }
    return true;
}

void DevHttpServer::flush(QTcpSocket *socket)
{
    Connection *connection = m_connections.value(socket);
    if (!connection)
        return;
    while (!connection->answers.empty() && connection->answers.front()->ready) {
        const std::shared_ptr<Answer> answer = connection->answers.front();
        connection->answers.pop_front();
        if (socket->state() != QAbstractSocket::ConnectedState)
            continue;
        socket->write(answer->bytes);
        if (answer->close) {
            connection->answers.clear();
            socket->disconnectFromHost(); // once the answer is out
        }
    }
}

void DevHttpServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    // Reached for upgrade requests, which this server does not take: one answer, then the
    // HTTP layer closes the connection.
    Connection *connection = m_connections.value(socket);
    if (!connection || connection->closing)
        return;
    connection->closing = true;
    auto answer = std::make_shared<Answer>();
    answer->ready = true;
    answer->close = true;
    answer->bytes = answer_bytes(DevResponse::error(404, QStringLiteral("not_found")), false, true,
                                 connection->http10);
    connection->answers.push_back(answer);
    flush(socket);
}
