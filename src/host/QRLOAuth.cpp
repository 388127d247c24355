#include "QRLOAuth.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUrl>
#include <array>
#include <chrono>
#include <optional>

namespace {

constexpr std::chrono::milliseconds TRANSFER_TIMEOUT{10000};

bool is_unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

QByteArray form_content_type()
{
    return QByteArrayLiteral("application/x-www-form-urlencoded; charset=utf-8");
}

// The status code of a complete HTTP answer, or 0 when none arrived. An answer cut short by the
// network (connection closed mid-body, transfer time-out) has its headers, but it is no answer:
// its body is incomplete, so it counts as a transport failure. Qt's errors from 201 up name HTTP
// statuses from 400 up and do not count here; the same errors with any other status mean a body
// Qt could not decode (a broken gzip body is error 299 with status 200), again no answer.
qint64 status_of(QNetworkReply *reply)
{
    const QVariant attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const qint64 status = attribute.isValid() ? attribute.toLongLong() : 0;
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError &&
        (error < QNetworkReply::ContentAccessDenied || status < 400))
        return 0;
    return status;
}

const char *const too_large_property = "qrl_answer_too_large";

QRLError transport_error(QNetworkReply *reply)
{
    if (reply->property(too_large_property).toBool())
        return QRLError{QRLTransportErrorDomain, int(reply->error()),
                        QCoreApplication::translate(
                            "QRLOAuth", "The answer is larger than %1 MB; it was not read.")
                            .arg(QRLOAuth::MAX_ANSWER_BYTES / (1024 * 1024))};
    return QRLError{QRLTransportErrorDomain, int(reply->error()), reply->errorString()};
}

// Stops reading an answer once it is known to be too large: from its announced length, or
// from what has arrived when it announced none.
void limit_answer_size(QNetworkReply *reply)
{
    const auto too_large = [reply] {
        if (reply->property(too_large_property).toBool())
            return;
        reply->setProperty(too_large_property, true);
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, too_large] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > QRLOAuth::MAX_ANSWER_BYTES)
            too_large();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [too_large](qint64 received, qint64) {
                         if (received > QRLOAuth::MAX_ANSWER_BYTES)
                             too_large();
                     });
}

// Why a 2xx answer cannot be used, or none when it can. The body must be empty or JSON, in an
// encoding the network layer has decoded: an answer with an encoding it does not know arrives
// still encoded, and one cut short inside its gzip stream or its chunked framing arrives without
// an error but as the first part of its JSON, which does not parse.
std::optional<QRLError> unusable_answer(QNetworkReply *reply, const QRLOAuthResponse &response,
                                        const QByteArray &body)
{
    static const QList<QByteArray> readable = {"identity", "gzip", "x-gzip",
                                               "deflate",  "br",   "zstd"};
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && !readable.contains(encoding))
        return QRLError{QRLOAuthErrorDomain, QRLOAuthErrorUnexpectedAnswer,
                        QCoreApplication::translate(
                            "QRLOAuth", "The service's answer is encoded as \"%1\", which this "
                                        "app cannot read.")
                            .arg(QString::fromLatin1(encoding.left(40)))};
    if (body.trimmed().isEmpty() || response.has_json() || body.trimmed() == "null")
        return std::nullopt;
    const QString type = QString::fromLatin1(
        reply->header(QNetworkRequest::ContentTypeHeader).toByteArray().split(';').first());
    return QRLError{QRLOAuthErrorDomain, QRLOAuthErrorUnexpectedAnswer,
                    type.isEmpty() || type.contains(QLatin1String("json"))
                        ? QCoreApplication::translate(
                              "QRLOAuth", "The service's answer could not be read: it is not "
                                          "complete JSON.")
                        : QCoreApplication::translate(
                              "QRLOAuth", "The service's answer could not be read: it is %1, "
                                          "not JSON.")
                              .arg(type.left(60))};
}

} // namespace

const QRLError &qrl_oauth_error(QRLOAuthErrorCode code)
{
    static const std::array<QRLError, 4> errors = {
        QRLError{QRLOAuthErrorDomain, QRLOAuthErrorInvalidCredentials, QString()},
        QRLError{QRLOAuthErrorDomain, QRLOAuthErrorNoAccessToken, QString()},
        QRLError{QRLOAuthErrorDomain, QRLOAuthErrorUnauthorized, QString()},
        QRLError{QRLOAuthErrorDomain, QRLOAuthErrorUnexpectedStatus, QString()},
    };
    return errors.at(size_t(code));
}

QByteArray qrl_form_escape(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.append(char(c));
        } else {
            out.append('%');
            out.append(hex[c >> 4]);
            out.append(hex[c & 0xF]);
        }
    }
    return out;
}

QByteArray qrl_form_body(const QRLFormFields &fields)
{
    QByteArray body;
    for (const auto &[key, value] : fields) {
        if (value.metaType().id() != QMetaType::QString)
            continue;
        if (!body.isEmpty())
            body.append('&');
        body.append(qrl_form_escape(key));
        body.append('=');
        body.append(qrl_form_escape(value.toString()));
    }
    return body;
}

QRLOAuth::QRLOAuth(const QString &host, const QString &client_id, const QString &client_secret,
                   QObject *parent)
    : QObject(parent), m_host(host), m_client_id(client_id), m_client_secret(client_secret),
      m_network(new QNetworkAccessManager(this))
{
    m_network->setTransferTimeout(int(TRANSFER_TIMEOUT.count()));
    // Requests carry credentials in headers and body (client secret, password, bearer token),
    // which Qt would send on to wherever a redirect points: only redirects within the same
    // scheme, host and port are followed; any other fails the request as a transport error.
    m_network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    m_network->setCookieJar(new QNetworkCookieJar(m_network));
    // TLS: Qt validates certificates by default; sslErrors are never ignored here.
}

QRLOAuth::~QRLOAuth() = default;

QString QRLOAuth::host() const
{
    QMutexLocker lock(&m_mutex);
    return m_host;
}

void QRLOAuth::set_host(const QString &host)
{
    {
        QMutexLocker lock(&m_mutex);
        m_host = host;
    }
    Q_EMIT host_changed();
}

QString QRLOAuth::client_id() const
{
    QMutexLocker lock(&m_mutex);
    return m_client_id;
}

void QRLOAuth::set_client_id(const QString &client_id)
{
    {
        QMutexLocker lock(&m_mutex);
        m_client_id = client_id;
    }
    Q_EMIT client_id_changed();
}

QString QRLOAuth::client_secret() const
{
    QMutexLocker lock(&m_mutex);
    return m_client_secret;
}

void QRLOAuth::set_client_secret(const QString &client_secret)
{
    {
        QMutexLocker lock(&m_mutex);
        m_client_secret = client_secret;
    }
    Q_EMIT client_secret_changed();
}

QString QRLOAuth::access_token() const
{
    QMutexLocker lock(&m_mutex);
    return m_access_token;
}

void QRLOAuth::set_access_token(const QString &access_token)
{
    {
        QMutexLocker lock(&m_mutex);
        m_access_token = access_token;
    }
    Q_EMIT access_token_changed();
}

void QRLOAuth::clear_access_token_if(const QString &refused)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_access_token != refused)
            return;
        m_access_token = QString();
    }
    Q_EMIT access_token_changed();
}

QString QRLOAuth::user_agent() const
{
    QMutexLocker lock(&m_mutex);
    return m_user_agent;
}

void QRLOAuth::set_user_agent(const QString &user_agent)
{
    {
        QMutexLocker lock(&m_mutex);
        m_user_agent = user_agent;
    }
    Q_EMIT user_agent_changed();
}

QString QRLOAuth::api_url(const QString &path) const
{
    return host() + API_PATH_PREFIX + path;
}

QNetworkRequest QRLOAuth::base_request(const QString &url, const QString &user_agent) const
{
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Accept", "application/json");
    if (!user_agent.isNull())
        request.setHeader(QNetworkRequest::UserAgentHeader, user_agent);
    return request;
}

void QRLOAuth::send(const QNetworkRequest &request, const QByteArray &verb, const QByteArray &body,
                    std::function<void(QNetworkReply *)> on_finished)
{
    // The network manager belongs to the main thread: requests started elsewhere are handed over.
    auto start = [this, request, verb, body, on_finished = std::move(on_finished)]() {
        QNetworkReply *reply = verb == "GET" ? m_network->get(request)
                                             : m_network->sendCustomRequest(request, verb, body);
        limit_answer_size(reply);
        connect(reply, &QNetworkReply::finished, this, [reply, on_finished]() {
            reply->deleteLater();
            on_finished(reply);
        });
    };
    if (QThread::currentThread() == thread())
        start();
    else
        QMetaObject::invokeMethod(this, std::move(start), Qt::QueuedConnection);
}

void QRLOAuth::obtain_access_token_with_username(const QString &username, const QString &password,
                                                 TokenSuccess success, Failure failure)
{
    QString url, user_agent, client_id, client_secret;
    {
        QMutexLocker lock(&m_mutex);
        url = m_host + QStringLiteral("/oauth/token");
        user_agent = m_user_agent;
        client_id = m_client_id;
        client_secret = m_client_secret;
    }
    QNetworkRequest request = base_request(url, user_agent);
    request.setRawHeader("Authorization",
                         "Basic " +
                             (client_id + QLatin1Char(':') + client_secret).toUtf8().toBase64());
    request.setRawHeader("Content-Type", form_content_type());
    const QByteArray body = qrl_form_body({
        {QStringLiteral("grant_type"), QStringLiteral("password")},
        {QStringLiteral("username"), username},
        {QStringLiteral("password"), password},
        {QStringLiteral("scope"), SCOPES},
    });

    send(request, "POST", body, [this, success, failure](QNetworkReply *reply) {
        const qint64 status = status_of(reply);
        if (status == 0) {
            const QRLError error = transport_error(reply);
            set_access_token(QString());
            failure(error, QRLOAuthResponse(0, QByteArray()));
            return;
        }
        const QByteArray body = reply->readAll();
        const QRLOAuthResponse response(status, body);
        const std::optional<QRLError> unusable =
            status >= 200 && status <= 299 ? unusable_answer(reply, response, body) : std::nullopt;
        if (unusable) {
            set_access_token(QString());
            failure(*unusable, response);
        } else if (status >= 200 && status <= 299) {
            const QJsonValue token =
                response.json().toObject().value(QStringLiteral("access_token"));
            if (token.isString() && !token.toString().isEmpty()) {
                set_access_token(token.toString());
                success(token.toString(), response);
            } else {
                // A success without a token is no success: report it, and leave no token behind.
                set_access_token(QString());
                failure(qrl_oauth_error(QRLOAuthErrorUnexpectedStatus), response);
            }
        } else if (status == 401) {
            set_access_token(QString());
            failure(qrl_oauth_error(QRLOAuthErrorInvalidCredentials), response);
        } else {
            failure(qrl_oauth_error(QRLOAuthErrorUnexpectedStatus), response);
        }
    });
}

void QRLOAuth::request(const QString &verb, const QString &path, const QRLRequestOptions &options,
                       Success success, Failure failure)
{
    QString url, user_agent, token;
    {
        QMutexLocker lock(&m_mutex);
        token = m_access_token;
        url = m_host + API_PATH_PREFIX + path;
        user_agent = m_user_agent;
    }
    if (token.isNull()) {
        failure(qrl_oauth_error(QRLOAuthErrorNoAccessToken), std::nullopt);
        return;
    }

    const QByteArray method = verb.toUpper().toUtf8();
    QNetworkRequest request = base_request(url, user_agent);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QByteArray body;
    if (method != "GET") {
        request.setRawHeader("Content-Type", form_content_type());
        body = qrl_form_body(options.params);
    }

    send(request, method, body, [this, success, failure, token](QNetworkReply *reply) {
        const qint64 status = status_of(reply);
        if (status == 0) {
            failure(transport_error(reply), QRLOAuthResponse(0, QByteArray()));
            return;
        }
        const QByteArray body = reply->readAll();
        const QRLOAuthResponse response(status, body);
        if (status >= 200 && status <= 299) {
            if (const std::optional<QRLError> unusable = unusable_answer(reply, response, body))
                failure(*unusable, response);
            else
                success(response);
        } else if (status == 401) {
            // Only the token this request carried is refused: a newer one stays.
            clear_access_token_if(token);
            failure(qrl_oauth_error(QRLOAuthErrorUnauthorized), response);
        } else {
            failure(qrl_oauth_error(QRLOAuthErrorUnexpectedStatus), response);
        }
    });
}
