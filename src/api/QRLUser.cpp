/*
 * Keeps the signed-in user's profile in one object that is refilled by fetch and emptied by clear,
 * so observers can stay attached across sessions. fetch applies the answer through
 * update_attributes, then records the outcome in last_fetch_error, then calls the handler.
 */
#include "QRLUser.h"

#include "QRLLog.h"
#include "QRLObserver.h"

#include <QPointer>

QRLUser::QRLUser(const QJsonObject &attributes)
{
    // A function-local static runs its initialiser once, so the dependency is declared with the
    // first user and not again for later ones.
    static const bool declared = [] {
        dependent_property(&QRLUser::staticMetaObject, "username_and_full_name",
                           {QStringLiteral("username"), QStringLiteral("full_name")});
        return true;
    }();
    Q_UNUSED(declared);
    // Has to be called from this constructor: during the base constructor metaObject() is still
    // QRLModel's, and the properties of this class would not be found.
    update_attributes(attributes);
}

QRLUser::~QRLUser() = default;

void QRLUser::set_username(const QString &username)
{
    m_username = username;
    Q_EMIT username_changed();
}

void QRLUser::set_email(const QString &email)
{
    m_email = email;
    Q_EMIT email_changed();
}

void QRLUser::set_full_name(const QString &full_name)
{
    m_full_name = full_name;
    Q_EMIT full_name_changed();
}

QString QRLUser::username_and_full_name() const
{
    if (m_username.isNull())
        return QString();
    // Null and empty differ: for the username "ann", a null full name gives "ann" and an empty one
    // gives "ann ()".
    if (!m_full_name.isNull())
        return m_username + QStringLiteral(" (") + m_full_name + QLatin1Char(')');
    return m_username;
}

void QRLUser::fetch(QRLCompletion handler)
{
    QRLAPI *facade = api();
    if (!facade)
        return;
    QPointer<QRLUser> self(this);
    facade->request(
        QStringLiteral("get"), QStringLiteral("/user"), {},
        [self, handler](const std::optional<QRLError> &request_error,
                        const std::optional<QRLOAuthResponse> &response) {
            std::optional<QRLError> error = request_error;
            // When the user object is gone, the answer is not examined and the handler gets the
            // request's own result.
            if (!error && self) {
                const QJsonValue user =
                    response ? response->json().toObject().value(QStringLiteral("user"))
                             : QJsonValue();
                if (user.isObject())
                    self->update_attributes(user.toObject());
                else {
                    error = QRLError{QRLModelErrorDomain, QRLModelErrorUnexpectedAnswer,
                                     tr("The answer to GET /user has no object \"user\".")};
                    qrl_log(QStringLiteral("unusable answer: ") + error->message);
                }
            }
            if (self)
                self->set_last_fetch_error(error ? QVariant(error->message) : QVariant());
            if (handler)
                handler(error, response);
        });
}

void QRLUser::clear()
{
    // Each setter announces at once, so a direct observer of the id still sees the old username,
    // email and full name.
    set_id(QVariant());
    set_username(QString());
    set_email(QString());
    set_full_name(QString());
    set_last_fetch_error(QVariant());
}

void QRLUser::set_last_fetch_error(const QVariant &error)
{
    m_last_fetch_error = error;
    Q_EMIT last_fetch_error_changed();
}
