#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <chrono>
#include <functional>

// One HTTP request as the dev service's routes see it.
struct DevRequest
{
    QString method; // upper case: "GET", "POST", ...
    QString path;   // decoded path, no query
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QHostAddress remote;

    // URL-encoded form fields of the body, in order; form_error is set when the body is not a
    // well-formed form.
    QList<QPair<QString, QString>> form;
    QString form_error;

    QByteArray header(const QByteArray &name) const; // case-insensitive, first match
    QString field(const QString &name) const;        // form field, empty when absent
    bool has_field(const QString &name) const;
    // "Bearer <token>" credentials, empty when absent.
    QString bearer_token() const;

    // Parses an application/x-www-form-urlencoded text; false with *error on malformed input.
    static bool parse_form(const QByteArray &body, QList<QPair<QString, QString>> *fields,
                           QString *error);
};

// One answer.
struct DevResponse
{
    int status = 200;
    QByteArray content_type = "application/json";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // extra headers (Location, Set-Cookie, ...)

    // An answer that comes later (work done off the event loop): when set, the fields above are
    // unused and the server calls it once with the function that delivers the answer, on the
    // server's thread. The connection's later answers wait for it, so answers keep their order.
    using Completion = std::function<void(const DevResponse &)>;
    std::function<void(Completion)> deferred;

    static DevResponse json(int status, const QJsonObject &object);
    // {"error": code, "error_description": message}
    static DevResponse error(int status, const QString &code, const QString &message = {});
    static DevResponse html(int status, const QString &page);
    static DevResponse redirect(const QByteArray &location);
};

// HTTP server that hands every request to one handler. Request bodies are capped: a request
// that sends more than max_request_bytes is answered 413 and its connection closed, without
// buffering the rest. A request with more header lines than 100 is answered 431 and its
// connection closed. Connections are kept alive unless the client asks otherwise
// ("Connection: close", or HTTP/1.0 without "Connection: keep-alive"); one that moves no byte
// for the idle timeout is closed.
//
// Slow clients cannot hold the server: a request must arrive whole (head and body) within the
// request timeout of its first byte, else it is answered 408 and its connection closed; and
// past the caps on open connections, in total and per peer address, a new connection is
// answered 503 and closed at once.
class DevHttpServer : public QAbstractHttpServer
{
    Q_OBJECT

public:
    using Handler = std::function<DevResponse(const DevRequest &)>;

    explicit DevHttpServer(Handler handler, QObject *parent = nullptr);
    ~DevHttpServer() override;

    // Listens on address:port (0 = a free port); returns the port, 0 on failure.
    quint16 listen_on(const QHostAddress &address, quint16 port, QString *error);

    // Apply to connections opened afterwards.
    void set_idle_timeout(std::chrono::milliseconds timeout)
    {
        m_idle_timeout = qMax(timeout, std::chrono::milliseconds(1));
    }
    void set_request_timeout(std::chrono::milliseconds timeout)
    {
        m_request_timeout = qMax(timeout, std::chrono::milliseconds(1));
    }
    void set_connection_caps(int total, int per_peer)
    {
        m_max_connections = qMax(1, total);
        m_max_connections_per_peer = qMax(1, per_peer);
    }

    static constexpr qint64 max_request_bytes = 1024 * 1024;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Connection;
    struct Answer;

    bool admit(qintptr descriptor);
    void adopt(QTcpSocket *socket);
    void flush(QTcpSocket *socket);

    Handler m_handler;
    std::chrono::milliseconds m_idle_timeout = std::chrono::minutes(1);
    std::chrono::milliseconds m_request_timeout = std::chrono::seconds(10);
    int m_max_connections = 1024;
    int m_max_connections_per_peer = 256;
    QHash<QTcpSocket *, Connection *> m_connections;
    QHash<QHostAddress, int> m_connections_per_peer;
};
