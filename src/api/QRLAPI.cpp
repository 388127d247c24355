/*
 * Carries API calls from the app to the HTTP client and ties each answer to the session that asked
 * for it. request() needs a token, notes the session number and passes the call to QRLOAuth; its
 * two callbacks compare that number again before they log or call the handler. Signing in and out
 * changes the token, the signed-in flag and the number together, with the keychain helpers storing
 * the token under the user name kept in the preferences. The user name therefore has to be set
 * before a token is written. Opening the web app is built on request(), and the remaining
 * functions turn values into URLs, log text or messages for the user.
 */
#include "QRLAPI.h"

#include "QRLKernel.h"
#include "QRLKeyValueStore.h"
#include "QRLKeychain.h"
#include "QRLLog.h"
#include "QRLPreferences.h"
#include "QRLSettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QUrl>

namespace {

// Keys are compared exactly, case included. A new secret member in the service's answers has to be
// added here, or its value reaches the debug log.
const QStringList REDACTED_MEMBERS = {QStringLiteral("sign_in_token"),
                                      QStringLiteral("access_token")};

// Works on a copy and calls itself for nested values, so {"user":{"access_token":"x","id":1}}
// becomes {"user":{"id":1}}. The caller's value stays as it was.
QJsonValue redacted(const QJsonValue &value)
{
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end();) {
            if (REDACTED_MEMBERS.contains(it.key())) {
                // erase() returns the next member, so the loop advances by hand; a ++it here as
                // well would skip a member and could let a secret through.
                it = object.erase(it);
            } else {
                it.value() = redacted(it.value());
                ++it;
            }
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = redacted(*it);
        return array;
    }
    return value;
}

// Building the log text of a large answer costs as much as parsing it: only do it when the line
// is going to be written.
bool debug_logging_on()
{
    return QRLPreferences::is_on(QRLPreferences::Debug);
}

// Falls back to a text such as "KeychainError error 3" when the error has no message, so the log
// line still says what failed.
QString error_text(const QRLError &error)
{
    if (!error.message.isEmpty())
        return error.message;
    return error.domain + QStringLiteral(" error ") + QString::number(error.code);
}

// Gives a null string when no name was ever stored. Callers test isEmpty(), which treats that and
// a stored empty name alike.
QString stored_username()
{
    const QVariant value = QRLPreferences::value(QRLPreferences::Username);
    return value.isValid() ? value.toString() : QString();
}

// Takes the token of a keychain read into the session; the keychain's error, if it is more than a
// missing item.
std::optional<QRLError> restore_from(QRLAPI &api, const QString &username,
                                     const QRLKeychain::Result &result)
{
    // An empty stored token counts as none: the user name and the token in oauth then stay as they
    // were.
    if (result.data && !result.data->isEmpty()) {
        api.set_username(username);
        api.oauth()->set_access_token(*result.data);
    }
    // A missing item only means that nobody is signed in, so it is reported as success without a
    // token.
    if (result.error && !result.not_found())
        return result.error;
    return std::nullopt;
}

} // namespace

// Null and undefined give an empty string, and secrets are removed before any text is built.
QString qrl_loggable_json(const QJsonValue &json)
{
    const QJsonValue clean = redacted(json);
    if (clean.isObject())
        return QString::fromUtf8(QJsonDocument(clean.toObject()).toJson(QJsonDocument::Compact));
    if (clean.isArray())
        return QString::fromUtf8(QJsonDocument(clean.toArray()).toJson(QJsonDocument::Compact));
    if (clean.isNull() || clean.isUndefined())
        return QString();
    // The other values are wrapped in an array because QJsonDocument holds only objects and
    // arrays. The text "hi" becomes ["hi"], and cutting the first and last byte leaves "hi" with
    // its quotes and escapes.
    const QByteArray wrapped = QJsonDocument(QJsonArray{clean}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// what() carries just the message; the domain and code are available through error().
QRLAPI::KeychainError::KeychainError(const QRLError &error)
    : std::runtime_error(error.message.toStdString()), m_error(error)
{}

QRLAPI::QRLAPI(QObject *parent) : QObject(parent)
{
    const QRLSettingsRecord &settings = qrl_settings();
    m_oauth =
        new QRLOAuth(settings.host, settings.oauth_client_id, settings.oauth_client_secret, this);
    m_oauth->set_user_agent(settings.user_agent);
}

QRLAPI::~QRLAPI() = default;

// Emits even when the name is unchanged, and does not store it; write_access_token_to_keychain()
// does that.
void QRLAPI::set_username(const QString &username)
{
    m_username = username;
    Q_EMIT username_changed();
}

void QRLAPI::set_signed_in(bool signed_in)
{
    // The number moves before the flag and the signal do, so slots of signed_in_changed() that
    // send requests already belong to the new session. Setting the same value again keeps the
    // session but still emits.
    if (signed_in != m_signed_in)
        begin_new_session();
    m_signed_in = signed_in;
    Q_EMIT signed_in_changed();
}

void QRLAPI::request(const QString &verb, const QString &path, const QRLRequestOptions &options,
                     QRLCompletion handler)
{
    // The test is on the token, not on signed_in, so calls still go out after a sign-in whose
    // keychain write failed. sign_out() stores a null string, which is what isNull() looks for.
    if (m_oauth->access_token().isNull())
        return;
    qrl_log(QStringLiteral("request: ") + verb + QLatin1Char(' ') + path);
    // Answers are delivered on the main thread, where the session changes: compared there.
    const quint64 session = this->session();
    // The answer can arrive after this object is gone, so the callbacks hold a QPointer, which
    // turns null then, instead of a bare this.
    QPointer<QRLAPI> self(this);
    // True means drop the answer. For example, a request sent in session 4 and answered after
    // sign_out() finds a higher number and ends here without reaching its handler.
    const auto ended = [self, session, path] {
        if (self && self->session() == session)
            return false;
        qrl_log(QStringLiteral("answer to ") + path +
                QStringLiteral(" for an ended session; dropped"));
        return true;
    };
    m_oauth->request(
        verb, path, options,
        [path, handler, ended](const QRLOAuthResponse &response) {
            if (ended())
                return;
            if (debug_logging_on())
                qrl_log(QStringLiteral("success: ") + QString::number(response.status_code()) +
                        QLatin1Char(' ') + path + QStringLiteral(" : ") +
                        qrl_loggable_json(response.json()));
            if (handler)
                handler(std::nullopt, response);
        },
        [path, handler, ended](const QRLError &error,
                               const std::optional<QRLOAuthResponse> &response) {
            // The token went away after the check above (another thread): as without a token,
            // nothing is reported, and nothing runs off the main thread.
            if (error.is(QRLOAuthErrorDomain, QRLOAuthErrorNoAccessToken) || ended())
                return;
            // Status 0 in the log means that there was no response at all, as with a refused
            // connection.
            if (debug_logging_on())
                qrl_log(QStringLiteral("fail: ") +
                        QString::number(response ? response->status_code() : 0) + QLatin1Char(' ') +
                        path + QStringLiteral(" : ") + error_text(error) + QLatin1Char(' ') +
                        (response ? qrl_loggable_json(response->json()) : QString()));
            if (handler)
                handler(error, response);
        });
}

// Replaces the token first and the flag last; the handler runs after both, so it sees the final
// state of the session.
void QRLAPI::sign_in(const QString &username, const QString &password, QRLCompletion handler)
{
    m_oauth->obtain_access_token_with_username(
        username, password,
        [this, username, handler](const QString &, const QRLOAuthResponse &response) {
            // Needed before the keychain write, which files the token under m_username.
            set_username(username);
            try {
                write_access_token_to_keychain();
            } catch (const KeychainError &error) {
                // The token stays in oauth but could not be stored, so the flag reports signed out
                // and the handler gets the keychain's error together with the service's successful
                // response.
                set_signed_in(false);
                if (handler)
                    handler(error.error(), response);
                return;
            }
            set_signed_in(true);
            if (handler)
                handler(std::nullopt, response);
        },
        [this, handler](const QRLError &error, const std::optional<QRLOAuthResponse> &response) {
            set_signed_in(false);
            if (handler)
                handler(error, response);
        });
}

bool QRLAPI::sign_in_with_keychain()
{
    // May throw, and then the flag below is not touched.
    read_access_token_from_keychain();
    set_signed_in(!m_oauth->access_token().isNull());
    return m_signed_in;
}

void QRLAPI::sign_in_with_keychain(std::function<void(const std::optional<QRLError> &error)> done)
{
    const QString username = stored_username();
    if (username.isEmpty()) {
        // With no stored name there is nothing to look up, but a token already held in oauth still
        // counts as signed in.
        set_signed_in(!m_oauth->access_token().isNull());
        if (done)
            done(std::nullopt);
        return;
    }
    QRLKeychain::read_async(qrl_settings().keychain_service_name, username, this,
                            [this, username, done](const QRLKeychain::Result &result) {
                                const std::optional<QRLError> error =
                                    restore_from(*this, username, result);
                                // After a real keychain error, such as a refused unlock, the flag
                                // and the session stay as they are. A missing item is no error
                                // here, so the flag then follows whatever token oauth holds.
                                if (!error)
                                    set_signed_in(!m_oauth->access_token().isNull());
                                if (done)
                                    done(error);
                            });
}

void QRLAPI::sign_out()
{
    // Also when `signed_in` was false already: what was sent with the old token is over.
    begin_new_session();
    // If the flag was true this advances the number a second time, which is harmless because
    // sessions are only compared for equality.
    set_signed_in(false);
    // Throws when the item cannot be deleted, and the line after it is then skipped, so the token
    // remains in oauth although signed_in is already false.
    remove_access_token_from_keychain();
    m_oauth->set_access_token(QString());
}

void QRLAPI::write_access_token_to_keychain()
{
    const QString token = m_oauth->access_token();
    if (token.isNull())
        return;
    // Stored before the token, since reading and removing find the keychain item through this
    // name. It stays stored even if the write below fails.
    QRLPreferences::set_value(QRLPreferences::Username, m_username);
    const QRLKeychain::Result result =
        QRLKeychain::write(qrl_settings().keychain_service_name, m_username, token);
    if (result.error)
        throw KeychainError(*result.error);
}

// Waits for the keychain. Without a stored name it returns quietly, leaving the user name and the
// token alone.
void QRLAPI::read_access_token_from_keychain()
{
    const QString username = stored_username();
    if (username.isEmpty())
        return;
    const std::optional<QRLError> error = restore_from(
        *this, username, QRLKeychain::read(qrl_settings().keychain_service_name, username));
    if (error)
        throw KeychainError(*error);
}

// Looks the item up by the stored name, not m_username, so it hits the item that was written last
// even if set_username() has been called since. The stored name itself is kept.
void QRLAPI::remove_access_token_from_keychain()
{
    const QString username = stored_username();
    if (username.isEmpty())
        return;
    const QRLKeychain::Result result =
        QRLKeychain::remove(qrl_settings().keychain_service_name, username);
    // An item that is already gone (removed by hand, by another tool) leaves nothing to delete.
    if (result.error && !result.not_found())
        throw KeychainError(*result.error);
}

// Escapes the UTF-8 bytes, not the characters: "a b/é" becomes "a+b%2F%C3%A9".
QByteArray QRLAPI::web_form_escape(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char ch : text.toUtf8()) {
        // char may be signed, and a byte such as 0xC3 would then be negative and index outside hex
        // below.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-') {
            out.append(char(c));
        } else if (c == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(hex[c >> 4]);
            out.append(hex[c & 0xF]);
        }
    }
    return out;
}

QString QRLAPI::web_app_sign_in_url(const QString &host, const QString &token, const QString &path)
{
    return host + QStringLiteral("/users/sign_in_with_token?sign_in_token=") +
           QString::fromLatin1(web_form_escape(token)) + QStringLiteral("&redirect_to=") +
           QString::fromLatin1(web_form_escape(path));
}

void QRLAPI::sign_in_to_quarlo_web_app_and_open(const QString &path, WebOpener opener,
                                                WebOpenFailed failed)
{
    // Gives an omitted opener a default here, so the callbacks further down can call it without a
    // test.
    if (!opener)
        opener = [](const QString &url) { return open_url(url); };
    // What the user is shown when the page cannot be opened: the page itself, never the
    // one-time sign-in token.
    const QString address = qrl_settings().host + path;
    request(QStringLiteral("get"), QStringLiteral("/user/sign_in_token"), {},
            [path, opener, failed, address](const std::optional<QRLError> &error,
                                            const std::optional<QRLOAuthResponse> &response) {
                // A failed call, a missing response, a missing member and a member that is no
                // string all end up as a value for which isString() is false, so one test covers
                // them.
                const QJsonValue token =
                    error || !response
                        ? QJsonValue()
                        : response->json().toObject().value(QStringLiteral("sign_in_token"));
                if (!token.isString()) {
                    if (failed)
                        failed(address, tr("Quarlo did not let you sign in to the "
                                           "web page."));
                    return;
                }
                const QString url =
                    web_app_sign_in_url(qrl_settings().host, token.toString(), path);
                // The opener is called on the main thread, and failed is used only when the opener
                // returns false and the caller supplied one.
                run_on_main([url, opener, failed, address]() {
                    if (!opener(url) && failed)
                        failed(address, tr("No web browser opened the page."));
                });
            });
}

QString QRLAPI::host_for_display(const QString &host)
{
    // Text without a scheme, such as "localhost", has no host part for QUrl and is returned
    // unchanged.
    const QUrl url(host);
    if (url.host().isEmpty())
        return host;
    return url.port() < 0 ? url.host()
                          : url.host() + QLatin1Char(':') + QString::number(url.port());
}

QString QRLAPI::describe_failure(const QRLError &error,
                                 const std::optional<QRLOAuthResponse> &response)
{
    if (response && response->json().isObject()) {
        const QJsonObject body = response->json().toObject();
        // The order sets the priority: an answer with both "error" and "error_description" shows
        // the description. A member that is missing or no string reads as empty, and the next one
        // is tried.
        for (const char *key : {"error_description", "message", "error"}) {
            const QString text = body.value(QLatin1String(key)).toString();
            if (!text.isEmpty())
                return text;
        }
    }
    const QString host = host_for_display(qrl_settings().host);
    // The codes are QNetworkReply values only in this domain; the same number from another domain
    // means something else, so it must not reach the switch.
    if (error.domain == QRLTransportErrorDomain) {
        switch (error.code) {
        case QNetworkReply::ConnectionRefusedError:
            return tr("Quarlo at %1 refused the connection.").arg(host);
        case QNetworkReply::HostNotFoundError:
            return tr("Quarlo's server %1 was not found.").arg(host);
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError: // the transfer timeout ends a request so
            return tr("Quarlo did not answer within 10 s.");
        default:
            break;
        }
    }
    if (!error.message.isEmpty())
        return error.message;
    // Used only when neither the body nor the error has any words, for example an empty 502
    // answer.
    if (response && response->status_code() > 0)
        return tr("Quarlo answered with status %1.").arg(response->status_code());
    return tr("Unable to connect to Quarlo.");
}
