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
    Q_PROPERTY(QString host READ host WRITE setHost NOTIFY hostChanged)
    Q_PROPERTY(QString clientID READ clientID WRITE setClientID NOTIFY clientIDChanged)
    Q_PROPERTY(
        QString clientSecret READ clientSecret WRITE setClientSecret NOTIFY clientSecretChanged)
    Q_PROPERTY(QString accessToken READ accessToken WRITE setAccessToken NOTIFY accessTokenChanged)
    Q_PROPERTY(QString userAgent READ userAgent WRITE setUserAgent NOTIFY userAgentChanged)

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
    void setHost(const QString &host);
    QString clientID() const;
    void setClientID(const QString &client_id);
    QString clientSecret() const;
    void setClientSecret(const QString &client_secret);
    QString accessToken() const;
    void setAccessToken(const QString &access_token);
    QString userAgent() const;
    void setUserAgent(const QString &user_agent);

    // POST host + "/oauth/token" (password grant). Returns at once; exactly one handler runs later.
    void obtainAccessTokenWithUsername(const QString &username, const QString &password,
                                       TokenSuccess success, Failure failure);
    // host + "/api/v0" + path, joined as plain text.
    QString api_url(const QString &path) const;
    // An API request with the bearer token. Without a token the failure handler runs at once on
    // the caller's thread with QRLOAuthErrorNoAccessToken and nothing is sent.
    void request(const QString &verb, const QString &path, const QRLRequestOptions &options,
                 Success success, Failure failure);

    QNetworkAccessManager *network() const { return m_network; }

Q_SIGNALS:
    void hostChanged();
    void clientIDChanged();
    void clientSecretChanged();
    void accessTokenChanged();
    void userAgentChanged();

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
