#pragma once

#include "QRLError.h"
#include "QRLOAuth.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>

// Completion of a service call: (error or none, response or none). Always runs on the main thread.
using QRLCompletion = std::function<void(const std::optional<QRLError> &error,
                                         const std::optional<QRLOAuthResponse> &response)>;

// The one way to the service: owns the HTTP client, keeps the session (user name, signed-in flag,
// token in the OS keychain) and logs every API call.
//
// Session operations (sign_in_with_keychain, sign_out, and the keychain write of sign_in) wait for
// the keychain without running an event loop; see QRLKeychain.h. The app starts with the variant
// of sign_in_with_keychain that does not wait.
class QRLAPI : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QRLOAuth *oauth READ oauth CONSTANT)
    Q_PROPERTY(QString username READ username WRITE set_username NOTIFY username_changed)
    Q_PROPERTY(bool signed_in READ signed_in WRITE set_signed_in NOTIFY signed_in_changed)

public:
    static inline const QString SCOPES = QRLOAuth::SCOPES;
    static inline const QString API_PATH_PREFIX = QRLOAuth::API_PATH_PREFIX;

    // Raised by the keychain operations; error() has the domain "KeychainError", QtKeychain's
    // error code and the keychain's own description.
    class KeychainError : public std::runtime_error
    {
    public:
        explicit KeychainError(const QRLError &error);
        const QRLError &error() const { return m_error; }

    private:
        QRLError m_error;
    };

    // Builds the HTTP client from the settings (host, client id and secret, user agent).
    explicit QRLAPI(QObject *parent = nullptr);
    ~QRLAPI() override;

    QRLOAuth *oauth() const { return m_oauth; }
    QString username() const { return m_username; }
    void set_username(const QString &username);
    bool signed_in() const { return m_signed_in; }
    void set_signed_in(bool signed_in);
    // Number of the current session (any thread). A new one begins whenever `signed_in` changes
    // and at every sign_out. An answer belongs to the session that sent its request: once that
    // session has ended, the answer is dropped and its handler never runs.
    quint64 session() const { return m_session.load(); }

    // Sends an API request (any thread). Without a token nothing is logged or sent and the
    // handler never runs; nor does it when the session has ended before the answer arrives.
    void request(const QString &verb, const QString &path, const QRLRequestOptions &options = {},
                 QRLCompletion handler = {});

    // Main thread. Obtains a token, stores it in the keychain and sets the session. A keychain
    // failure reaches the handler as a KeychainError value (the token stays in `oauth`).
    void sign_in(const QString &username, const QString &password, QRLCompletion handler = {});
    // Main thread. Restores the session from the keychain; returns the new `signed_in`.
    // Throws KeychainError (a missing item is not an error).
    bool sign_in_with_keychain();
    // Main thread. The same without waiting for the keychain (a keyring may first ask the user
    // to unlock it): `done` runs on the main thread once it has answered, with the keychain
    // error if there was one (`signed_in` is then left as it was). Without a stored user name
    // `done` runs at once. Never after this object is gone.
    void sign_in_with_keychain(std::function<void(const std::optional<QRLError> &error)> done);
    // Main thread. Ends the session and deletes the stored token. Throws KeychainError when the
    // keychain cannot be written (an item that is already gone is not an error); the token is
    // then kept.
    void sign_out();

    // Opens the web application at `path`, already signed in through a one-time token (any
    // thread). `opener` opens the URL and says whether it could (default: the desktop's
    // handler). When no token comes or the URL is not opened, `failed` runs on the main thread
    // with the page's address (host + path, without the token, which is never shown) and why.
    using WebOpener = std::function<bool(const QString &url)>;
    using WebOpenFailed = std::function<void(const QString &address, const QString &reason)>;
    void sign_in_to_quarlo_web_app_and_open(const QString &path = QStringLiteral("/"),
                                            WebOpener opener = {}, WebOpenFailed failed = {});

    // host + "/users/sign_in_with_token?sign_in_token=" + escape(token) + "&redirect_to=" +
    // escape(path), where escape keeps ASCII letters, digits, '_', '.', '-', writes a space as '+'
    // and every other UTF-8 byte as %XX.
    static QString web_app_sign_in_url(const QString &host, const QString &token,
                                       const QString &path);
    static QByteArray web_form_escape(const QString &text);

    // What a failed call means to the user, in one sentence: the service's own words
    // ("error_description", "message", "error") when it gave some; "Quarlo did not answer within
    // 10 s."; "Quarlo at <host> refused the connection."; "Quarlo's server <host> was not
    // found."; otherwise the network's words or the status.
    static QString describe_failure(const QRLError &error,
                                    const std::optional<QRLOAuthResponse> &response);
    // "127.0.0.1:8977" for "http://127.0.0.1:8977".
    static QString host_for_display(const QString &host);

Q_SIGNALS:
    void username_changed();
    void signed_in_changed();

private:
    void write_access_token_to_keychain();
    void read_access_token_from_keychain();
    void remove_access_token_from_keychain();

    void begin_new_session() { ++m_session; }

    QRLOAuth *m_oauth = nullptr;
    QString m_username;
    bool m_signed_in = false;
    std::atomic<quint64> m_session{1};
};

// Text of a JSON value for the log, with the values of "sign_in_token" and "access_token"
// members left out at any depth.
QString qrl_loggable_json(const QJsonValue &json);
