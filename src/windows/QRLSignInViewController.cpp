/*
 * Runs the sign-in form. User name, password and loading flag are properties bound to the widgets,
 * so the click handler reads members instead of fields. A sign-in raises the loading flag, sends
 * one request, and on the answer either moves the welcome window on to the tour or shows a sheet,
 * then lowers the flag. message_for_error() chooses the sheet's text from the error and the
 * response alone, without any controller state.
 */
#include "QRLSignInViewController.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLConstants.h"
#include "QRLDesktop.h"
#include "QRLErrorMessage.h"
#include "QRLKeyValueStore.h"
#include "QRLKeychain.h"
#include "QRLPreferences.h"
#include "QRLSettings.h"
#include "QRLSignInView.h"
#include "QRLWelcomeWindowController.h"
#include "ui_SignInView.h"

#include <QPointer>
#include <QPushButton>

QRLSignInViewController::QRLSignInViewController(QRLWelcomeWindowController *window_controller)
    : m_window_controller(window_controller)
{
    // After a sign-out the name of the last user is there already; only the password is asked.
    m_username = QRLPreferences::value(QRLPreferences::Username).toString();
}

// The member is set before the signal, so a slot that reads the property gets the new value. The
// signal goes out even if the value is unchanged; the two setters below work the same way.
void QRLSignInViewController::set_loading(bool value)
{
    m_loading = value;
    Q_EMIT loading_changed();
}

void QRLSignInViewController::set_username(const QString &value)
{
    m_username = value;
    Q_EMIT username_changed();
}

void QRLSignInViewController::set_password(const QString &value)
{
    m_password = value;
    Q_EMIT password_changed();
}

QWidget *QRLSignInViewController::load_view()
{
    auto *view = new QRLSignInView;
    Ui::SignInView *ui = view->ui();
    QRLBinding::text(ui->usernameLineEdit, this, QStringLiteral("username"));
    QRLBinding::text(ui->passwordLineEdit, this, QStringLiteral("password"));
    QRLBinding::visible(ui->loadingProgressBar, this, QStringLiteral("loading"));
    // Inverted by the last argument: the button is off while the progress bar is visible.
    QRLBinding::enabled(ui->signInButton, this, QStringLiteral("loading"), true);
    connect(ui->signInButton, &QAbstractButton::clicked, this,
            &QRLSignInViewController::did_click_sign_in_button);
    // Return in either field presses the button, as the screen's default button would: while
    // the button is off (a sign-in is under way) Return does nothing.
    QPushButton *button = ui->signInButton;
    for (QLineEdit *field : {ui->usernameLineEdit, ui->passwordLineEdit})
        connect(field, &QLineEdit::returnPressed, button, &QAbstractButton::click);
    connect(ui->goBackButton, &QAbstractButton::clicked, this,
            &QRLSignInViewController::did_click_go_back_button);
    connect(ui->forgotPasswordButton, &QAbstractButton::clicked, this,
            &QRLSignInViewController::did_click_forgot_password_button);
    return view;
}

void QRLSignInViewController::did_click_sign_in_button()
{
    QRLAPI *api = qrl_app() ? qrl_app()->api() : nullptr;
    // The disabled button stops a second click, but this method is public, so the flag is tested
    // here as well to keep to one request at a time.
    if (!api || m_loading)
        return;
    set_loading(true);
    // The answer can arrive after this screen has been destroyed; the guarded pointer is then null
    // and the answer is dropped.
    QPointer<QRLSignInViewController> self(this);
    api->sign_in(m_username, m_password,
                 [self](const std::optional<QRLError> &error,
                        const std::optional<QRLOAuthResponse> &response) {
                     if (!self)
                         return;
                     if (!error)
                         self->m_window_controller->show_tour_part_one_view();
                     else
                         self->show_error_sheet(message_for_error(*error, response));
                     // Needed after success too: while the flag is up, the button stays off and
                     // the test above turns away every further sign-in.
                     self->set_loading(false);
                 });
}

void QRLSignInViewController::did_click_go_back_button()
{
    m_window_controller->show_welcome_view();
}

void QRLSignInViewController::did_click_forgot_password_button()
{
    m_window_controller->desktop()->open_web_page(
        qrl_settings().host + QLatin1String(QRLConstants::QRL_FORGOT_PASSWORD_PATH));
}

QString QRLSignInViewController::message_for_error(const QRLError &error,
                                                   const std::optional<QRLOAuthResponse> &response)
{
    // The specific causes are tested first, because the checks below look only at whether there is
    // a message or an answer.
    if (error.is(QRLOAuthErrorDomain, QRLOAuthErrorInvalidCredentials))
        return invalid_credentials_message();
    // No code is given, so the error's domain alone decides.
    if (error.is(QRLKeychain::ERROR_DOMAIN))
        return keychain_message();
    // A response with status code 0 does not count as an answer. With an empty message, status 0
    // gives the connection text, while status 500 goes on to describe_failure(); an error with a
    // message goes there even without a response.
    const bool answered = response && response->status_code() > 0;
    if (error.message.isEmpty() && !answered)
        return no_connection_message();
    // The service's reason (empty fields, a refused client), a time-out or a refused connection
    // with the host that was tried: each says more than "check your connection".
    return QRLAPI::describe_failure(error, response);
}

void QRLSignInViewController::show_error_sheet(const QString &message)
{
    // The message may come from the network: the sheet shows it as it is, never as markup.
    QRLErrorMessage{.text = message, .parent = window() ? window() : view()}.show();
}

QString QRLSignInViewController::invalid_credentials_message()
{
    return tr("The username or password you entered is incorrect.");
}

QString QRLSignInViewController::keychain_message()
{
    return tr("No keyring answered, so Quarlo cannot keep your sign-in. Start or unlock "
              "your keyring (GNOME Keyring, KWallet), then sign in again.");
}

QString QRLSignInViewController::no_connection_message()
{
    return tr("Unable to connect to Quarlo, please check your Internet connection and try again.");
}
