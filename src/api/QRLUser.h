#pragma once

#include "QRLAPI.h"
#include "QRLModel.h"

// The signed-in user's profile (GET /user, member "user").
class QRLUser : public QRLModel
{
    Q_OBJECT
    Q_PROPERTY(QString username READ username WRITE set_username NOTIFY username_changed)
    Q_PROPERTY(QString email READ email WRITE set_email NOTIFY email_changed)
    Q_PROPERTY(QString full_name READ full_name WRITE set_full_name NOTIFY full_name_changed)
    // Derived (declared with dependent_property on username and full_name).
    Q_PROPERTY(QString username_and_full_name READ username_and_full_name)
    Q_PROPERTY(QString fullName READ full_name NOTIFY full_name_changed)
    // Why the last fetch failed (a QString), or none after a fetch that worked and after clear.
    Q_PROPERTY(QVariant last_fetch_error READ last_fetch_error NOTIFY last_fetch_error_changed)

public:
    explicit QRLUser(const QJsonObject &attributes = {});
    ~QRLUser() override;

    // A null QString is none.
    QString username() const { return m_username; }
    void set_username(const QString &username);
    QString email() const { return m_email; }
    void set_email(const QString &email);
    QString full_name() const { return m_full_name; }
    void set_full_name(const QString &full_name);
    QVariant last_fetch_error() const { return m_last_fetch_error; }

    // Null without a username; "username (full name)" when the full name is present (also when
    // empty); otherwise the username.
    QString username_and_full_name() const;

    // GET /user and apply its member "user". An answer without that object leaves the profile
    // unchanged and reaches the handler as an error. Without a token nothing happens.
    void fetch(QRLCompletion handler = {});
    // Sets id, username, email and full_name to none, in this order.
    void clear();

Q_SIGNALS:
    void username_changed();
    void email_changed();
    void full_name_changed();
    void last_fetch_error_changed();

private:
    void set_last_fetch_error(const QVariant &error);

    QString m_username, m_email, m_full_name;
    QVariant m_last_fetch_error;
};
