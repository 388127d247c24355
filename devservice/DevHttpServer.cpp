#include "DevHttpServer.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

const char *kReceivedProperty = "qrl_received_bytes";
const char *kRejectedProperty = "qrl_rejected";

// Counts what each connection sends since its last answer and cuts off oversized requests
// before the HTTP layer buffers them.
class CappedTcpServer : public QTcpServer
{
public:
    explicit CappedTcpServer(QObject *parent) : QTcpServer(parent) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Connected before the HTTP layer's own handler, so this runs first.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (socket->property(kRejectedProperty).toBool()) {
                socket->readAll();
                return;
            }
            const qint64 received =
                socket->property(kReceivedProperty).toLongLong() + socket->bytesAvailable();
            socket->setProperty(kReceivedProperty, received);
            if (received <= DevHttpServer::max_request_bytes + 64 * 1024)
                return;
            socket->readAll();
            socket->setProperty(kRejectedProperty, true);
            const QByteArray body = R"({"error":"payload_too_large"})";
            socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                         [socket] { socket->setProperty(kReceivedProperty, 0); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        addPendingConnection(socket);
    }
};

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

DevHttpServer::DevHttpServer(Handler handler, QObject *parent)
    : QAbstractHttpServer(parent), handler_(std::move(handler))
{}

quint16 DevHttpServer::listen_on(const QHostAddress &address, quint16 port, QString *error)
{
    auto *server = new CappedTcpServer(this);
    if (!server->listen(address, port)) {
        *error = server->errorString();
        delete server;
        return 0;
    }
    bind(server);
    return server->serverPort();
}

bool DevHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    DevRequest r;
    r.method = method_name(request.method());
    r.path = request.url().path();
    r.query = request.query();
    r.headers = request.headers();
    r.body = request.body();
    r.remote = request.remoteAddress();

    DevResponse response;
    if (r.body.size() > max_request_bytes) {
        response = DevResponse::error(413, QStringLiteral("payload_too_large"));
    } else {
        const QByteArray type = r.header("Content-Type").toLower();
        if (!r.body.isEmpty() &&
            (type.isEmpty() || type.startsWith("application/x-www-form-urlencoded")))
            DevRequest::parse_form(r.body, &r.form, &r.form_error);
        response = handler_(r);
    }

    QHttpServerResponder responder = makeResponder(request, socket);
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
    responder.writeHeader("Content-Type", response.content_type);
    responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
    responder.writeHeader("Cache-Control", "no-store");
    for (const auto &h : response.headers)
        responder.writeHeader(h.first, h.second);
    // A HEAD answer announces the body's length but carries none.
    responder.writeBody(r.method == QLatin1String("HEAD") ? QByteArray() : response.body);
    return true;
}

void DevHttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket)
        .write(QJsonDocument(QJsonObject{{"error", "not_found"}}),
               QHttpServerResponder::StatusCode::NotFound);
}
