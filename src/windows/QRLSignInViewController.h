#pragma once

#include "QRLError.h"
#include "QRLOAuthResponse.h"
#include "QRLViewController.h"

#include <QString>
#include <optional>

class QRLSignInView;
class QRLWelcomeWindowController;

// The sign-in screen: user name and password, a loading indicator while the request is out,
// the tour on success and an "Error" sheet on failure.
class QRLSignInViewController : public QRLViewController
{
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading WRITE set_loading NOTIFY loading_changed)
    Q_PROPERTY(QString username READ username WRITE set_username NOTIFY username_changed)
    Q_PROPERTY(QString password READ password WRITE set_password NOTIFY password_changed)

public:
    static QString invalid_credentials_message();
    static QString keychain_message();
    static QString no_connection_message();

    explicit QRLSignInViewController(QRLWelcomeWindowController *window_controller);

    bool loading() const { return m_loading; }
    void set_loading(bool value);
    QString username() const { return m_username; }
    void set_username(const QString &value);
    QString password() const { return m_password; }
    void set_password(const QString &value);

    void did_click_sign_in_button();
    void did_click_go_back_button();
    void did_click_forgot_password_button();

    // The text of the sheet for a failed sign-in.
    static QString message_for_error(const QRLError &error,
                                     const std::optional<QRLOAuthResponse> &response = {});

Q_SIGNALS:
    void loading_changed();
    void username_changed();
    void password_changed();

protected:
    QWidget *load_view() override;

private:
    void show_error_sheet(const QString &message);

    QRLWelcomeWindowController *m_window_controller;
    bool m_loading = false;
    QString m_username;
    QString m_password;
};
