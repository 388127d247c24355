#pragma once

#include "QRLError.h"
#include "QRLOAuthResponse.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// Errors of the HTTP layer. The four values are created once and reused; they carry no text of
// their own (callers choose the words).
inline const QString QRLOAuthErrorDomain = QStringLiteral("QRLOAuthErrorDomain");
enum QRLOAuthErrorCode {
    QRLOAuthErrorInvalidCredentials = 0, // the token request was answered 401
    QRLOAuthErrorNoAccessToken = 1,      // an API request without a token; nothing was sent
    QRLOAuthErrorUnauthorized = 2,       // an API request was answered 401
    QRLOAuthErrorUnexpectedStatus = 3,   // any other status outside 200..299
    // A 2xx answer that cannot be what the service sends: a body that is not JSON (a maintenance
    // page, a body cut short inside its gzip stream or chunked framing) or one in an encoding the
    // app cannot read. Unlike the four above it carries a message for the user.
    QRLOAuthErrorUnexpectedAnswer = 4,
};
const QRLError &qrl_oauth_error(QRLOAuthErrorCode code);
// Failures without any HTTP answer carry the network layer's own error: this domain, the
// QNetworkReply::NetworkError code and its message.
inline const QString QRLTransportErrorDomain = QStringLiteral("QNetworkReply");

// Form fields in the order they were added. Only fields whose value is a string are sent.
using QRLFormFields = QList<std::pair<QString, QVariant>>;

// Options of an API request. `params` become the form body of a non-GET request.
struct QRLRequestOptions
{
    QRLFormFields params;
};

// application/x-www-form-urlencoded with every byte but ASCII letters, digits, '-', '.' and '_'
// written as %XX (upper-case hex): space is %20, and '~', '[', ']', '+', '/' are escaped.
QByteArray qrl_form_escape(const QString &text);
QByteArray qrl_form_body(const QRLFormFields &fields);

// The one HTTP client of the service: OAuth2 password grant, then JSON API requests with the
// bearer token. Redirects are followed only within the same scheme, host and port (requests carry
// credentials); any other redirect, like an answer whose body cannot be read or decoded, is a
// transport failure. Handlers always run on the main thread. Requests may be started from any
// thread; the object itself (and its setters) belongs to the main thread.
class QRLOAuth : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString host READ host WRITE set_host NOTIFY host_changed)
    Q_PROPERTY(QString clientID READ client_id WRITE set_client_id NOTIFY client_id_changed)
    Q_PROPERTY(QString clientSecret READ client_secret WRITE set_client_secret NOTIFY
                   client_secret_changed)
    Q_PROPERTY(
        QString accessToken READ access_token WRITE set_access_token NOTIFY access_token_changed)
    Q_PROPERTY(QString userAgent READ user_agent WRITE set_user_agent NOTIFY user_agent_changed)

public:
    using TokenSuccess = std::function<void(const QString &access_token, const QRLOAuthResponse &)>;
    using Success = std::function<void(const QRLOAuthResponse &)>;
    using Failure = std::function<void(const QRLError &, const std::optional<QRLOAuthResponse> &)>;

    static inline const QString SCOPES = QStringLiteral("public boxes public_keys user push web");
    static inline const QString API_PATH_PREFIX = QStringLiteral("/api/v0");
    // Answers larger than this are not read (a transport error): a list of 10,000 boxes is
    // well under a megabyte, and a runaway answer must not take the app's memory.
    static constexpr qint64 MAX_ANSWER_BYTES = 32 * 1024 * 1024;

    QRLOAuth(const QString &host, const QString &client_id, const QString &client_secret,
             QObject *parent = nullptr);
    ~QRLOAuth() override;

    // A null QString is "none".
    QString host() const;
    void set_host(const QString &host);
    QString client_id() const;
    void set_client_id(const QString &client_id);
    QString client_secret() const;
    void set_client_secret(const QString &client_secret);
    QString access_token() const;
    void set_access_token(const QString &access_token);
    QString user_agent() const;
    void set_user_agent(const QString &user_agent);

    // POST host + "/oauth/token" (password grant). Returns at once; exactly one handler runs later.
    void obtain_access_token_with_username(const QString &username, const QString &password,
                                           TokenSuccess success, Failure failure);
    // host + "/api/v0" + path, joined as plain text.
    QString api_url(const QString &path) const;
    // An API request with the bearer token. Without a token the failure handler runs at once on
    // the caller's thread with QRLOAuthErrorNoAccessToken and nothing is sent.
    void request(const QString &verb, const QString &path, const QRLRequestOptions &options,
                 Success success, Failure failure);

    QNetworkAccessManager *network() const { return m_network; }

Q_SIGNALS:
    void host_changed();
    void client_id_changed();
    void client_secret_changed();
    void access_token_changed();
    void user_agent_changed();

private:
    void send(const QNetworkRequest &request, const QByteArray &verb, const QByteArray &body,
              std::function<void(QNetworkReply *)> on_finished);
    QNetworkRequest base_request(const QString &url, const QString &user_agent) const;
    // Clears the token if it is still `refused` (a 401 answers the token its request carried).
    void clear_access_token_if(const QString &refused);

    mutable QMutex m_mutex; // requests read the fields from any thread
    QString m_host, m_client_id, m_client_secret, m_access_token, m_user_agent;
    QNetworkAccessManager *m_network = nullptr;
};
