/*
 * Runs the SSH key flows (search, generation, reading, registration) on workers, with dialogs
 * posted to the main thread. Registration goes from reading the key to sending it and then to the
 * handler of the reply; a key that needs a passphrase ends the run and opens a prompt, whose
 * answer submits a new one. The generating and registering flags span these steps, so each way out
 * has to lower what it raised. Queued work and callbacks hold a shared pointer to the object, and
 * detaching the controller silences dialogs and callbacks without stopping a running flow.
 */
#include "QRLSSHKeyPairUI.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLErrorMessage.h"
#include "QRLKernel.h"
#include "QRLLog.h"
#include "QRLMixPanel.h"
#include "QRLOAuth.h"
#include "QRLObserver.h"
#include "QRLPublicKeyCollection.h"
#include "QRLSSHKey.h"
#include "QRLSSHKeyPair.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <exception>

namespace {

// Runs `step` and turns whatever it throws into a QRLError: a flow must never let an exception
// reach the thread pool or the event loop.
template <typename Step> std::optional<QRLError> attempt(Step &&step)
{
    try {
        step();
        return std::nullopt;
    } catch (const QRLError &error) {
        // Passed on whole, because the callers choose their message by testing the error with
        // is().
        return error;
    } catch (const std::exception &error) {
        return QRLError{QStringLiteral("std::exception"), 0, QString::fromLocal8Bit(error.what())};
    } catch (...) {
        return QRLError{
            QStringLiteral("unknown"), 0,
            QCoreApplication::translate("QRLSSHKeyPairUI", "An unexpected error occurred.")};
    }
}

QString description_of(const QRLError &error)
{
    // A message of white space alone counts as missing; the fallback for domain "ssh" and code 5
    // reads "ssh error 5."
    const QString message = error.message.trimmed();
    if (!message.isEmpty())
        return message;
    return QStringLiteral("%1 error %2.").arg(error.domain).arg(error.code);
}

// Puts `field` between the message and the buttons of the alert (its accessory view).
void add_accessory(QMessageBox *alert, QWidget *field)
{
    auto *grid = qobject_cast<QGridLayout *>(alert->layout());
    auto *buttons = alert->findChild<QDialogButtonBox *>();
    // Stays -1 when the alert's layout is not a grid or has no button box in it; the field is then
    // simply appended to whatever layout there is.
    const int buttons_index = grid && buttons ? grid->indexOf(buttons) : -1;
    if (buttons_index < 0) {
        if (alert->layout())
            alert->layout()->addWidget(field);
        return;
    }
    int row = 0, column = 0, row_span = 0, column_span = 0;
    grid->getItemPosition(buttons_index, &row, &column, &row_span, &column_span);
    // The buttons have to leave their cell first, since the field takes over their row. With the
    // buttons in row 2, the field goes to row 2 and the buttons return in row 3 with their old
    // column and spans.
    grid->removeWidget(buttons);
    const QLabel *label = alert->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    int text_column = 1;
    // Lines the field up with the message text, whose column depends on whether the alert has an
    // icon; column 1 is kept when the label is not in the grid.
    if (label && grid->indexOf(label) >= 0) {
        int r = 0, rs = 0, cs = 0;
        grid->getItemPosition(grid->indexOf(label), &r, &text_column, &rs, &cs);
    }
    grid->addWidget(field, row, text_column, 1, 1, Qt::AlignLeft);
    grid->addWidget(buttons, row + 1, column, row_span, column_span);
}

} // namespace

// Objects must come from here: the flows call shared_from_this(), which needs an owning shared
// pointer. deleteLater() runs in the thread the object belongs to, so the object has to be created
// on the main thread for it to be destroyed there.
std::shared_ptr<QRLSSHKeyPairUI> QRLSSHKeyPairUI::create(Controller controller)
{
    static const bool declared = [] {
        dependent_property(&QRLSSHKeyPairUI::staticMetaObject, "generating_or_registering",
                           {QStringLiteral("generating"), QStringLiteral("registering")});
        return true;
    }();
    (void)declared;
    // Destroyed on the main thread, whichever thread lets go of it last.
    return std::shared_ptr<QRLSSHKeyPairUI>(new QRLSSHKeyPairUI(std::move(controller)),
                                            [](QRLSSHKeyPairUI *ui) { ui->deleteLater(); });
}

QRLSSHKeyPairUI::QRLSSHKeyPairUI(Controller controller) : m_controller(std::move(controller)) {}

QRLSSHKeyPairUI::~QRLSSHKeyPairUI() = default;

// A flow already under way continues and still lowers its flags, but from here on it opens no
// dialog and does not call the controller. Clearing the struct also releases whatever its
// callbacks captured.
void QRLSSHKeyPairUI::detach_controller()
{
    m_detached = true;
    m_controller = {};
}

QWidget *QRLSSHKeyPairUI::controller_window() const
{
    return !m_detached && m_controller.window ? m_controller.window() : nullptr;
}

void QRLSSHKeyPairUI::set_generating(bool value)
{
    m_generating = value;
    Q_EMIT generating_changed();
}

void QRLSSHKeyPairUI::set_registering(bool value)
{
    m_registering = value;
    Q_EMIT registering_changed();
}

void QRLSSHKeyPairUI::submit_find_keys()
{
    // The captured shared pointer keeps the object alive until the worker is done, even if the
    // controller has dropped it.
    concurrent_queue([self = shared_from_this()] { self->find_keys(); });
}

void QRLSSHKeyPairUI::submit_generate_key_pair(bool register_key)
{
    concurrent_queue(
        [self = shared_from_this(), register_key] { self->generate_key_pair(register_key); });
}

void QRLSSHKeyPairUI::submit_read_and_register_public_key(const QString &passphrase)
{
    concurrent_queue([self = shared_from_this(), passphrase] {
        self->read_and_register_public_key(passphrase);
    });
}

void QRLSSHKeyPairUI::find_keys()
{
    QRLSSHKeyPair *pair = qrl_app() ? qrl_app()->ssh_key_pair() : nullptr;
    if (!pair)
        return;
    // The read also happens when neither path was found. A failure in either step is only logged,
    // as the search shows no dialog.
    const auto error = attempt([pair] {
        pair->find_keys();
        // A public key file is read at once so that its fingerprint can be shown; a private key
        // alone is left for the register flow (it may need the passphrase).
        if (!pair->public_key_path().isNull() || pair->private_key_path().isNull())
            pair->read_public_key();
    });
    if (error)
        qrl_log(QStringLiteral("ssh key search: ") + error->message);
}

void QRLSSHKeyPairUI::generate_key_pair(bool register_key)
{
    set_generating(true);
    QRLSSHKeyPair *pair = qrl_app() ? qrl_app()->ssh_key_pair() : nullptr;
    QString line;
    // Without a key pair object there is no error either, so both branches below are skipped and
    // the flag just drops.
    const auto error =
        pair ? attempt([pair, &line] { line = pair->generate(); }) : std::optional<QRLError>();
    if (error) {
        show_error_message(description_of(*error));
    } else if (pair) {
        // Only a key that was written counts as generated; an existing one is registered as is.
        if (!line.isNull())
            QRLMixPanel::track(QRLAnalyticsEvent::GeneratedSshKeyPair);
        if (register_key) {
            // The first read is tried without a passphrase. If one turns out to be needed, the
            // prompt takes over and no key comes back here.
            const std::optional<QString> key = read_public_key_for_registration(QString());
            // `registering` is up by now: lowering `generating` leaves no gap.
            set_generating(false);
            if (key)
                send_registration(*key);
            return;
        }
    }
    set_generating(false);
}

void QRLSSHKeyPairUI::read_and_register_public_key(const QString &passphrase)
{
    if (const std::optional<QString> key = read_public_key_for_registration(passphrase))
        send_registration(*key);
}

// Raises `registering` and leaves it up only when a key is returned. The caller must then pass
// that key to send_registration(), which takes over lowering the flag; the other exits lower it
// here.
std::optional<QString> QRLSSHKeyPairUI::read_public_key_for_registration(const QString &passphrase)
{
    set_registering(true);
    QRLSSHKeyPair *pair = qrl_app() ? qrl_app()->ssh_key_pair() : nullptr;
    if (!pair) {
        set_registering(false);
        return std::nullopt;
    }
    if (const auto error = attempt([pair, &passphrase] { pair->read_public_key(passphrase); })) {
        // No message means that the passphrase is missing, which calls for the prompt instead of
        // an error.
        if (const std::optional<QString> message = message_for_read_error(*error))
            show_error_message(*message);
        else
            prompt_user_for_password();
        set_registering(false);
        return std::nullopt;
    }
    const QString key = pair->public_key();
    if (key.isNull()) {
        // Nothing to send: no key files at all, or a .pub that holds no key.
        const bool no_files = pair->private_key_path().isNull() && pair->public_key_path().isNull();
        show_error_message(no_files ? no_key_message() : invalid_public_key_message());
        set_registering(false);
        return std::nullopt;
    }
    return key;
}

void QRLSSHKeyPairUI::send_registration(const QString &public_key)
{
    QRLPublicKeyCollection *keys = qrl_app() ? qrl_app()->public_keys() : nullptr;
    QRLAPI *api = keys ? keys->api() : nullptr;
    // Without a session the request would never be answered, leaving `registering` up for good.
    if (!api || api->oauth()->access_token().isNull()) {
        show_error_message(not_signed_in_message());
        set_registering(false);
        return;
    }
    // The flag stays up while the request is pending; the reply handler lowers it.
    keys->register_key(public_key,
                       [self = shared_from_this()](const std::optional<QRLError> &error,
                                                   const std::optional<QRLOAuthResponse> &) {
                           self->registration_did_end(error);
                       });
}

void QRLSSHKeyPairUI::registration_did_end(const std::optional<QRLError> &error)
{
    // After a detach this is false, but the message it would let through is dropped by
    // show_error_message().
    const bool ignore = !m_detached && m_controller.ignore_already_registered;
    if (error) {
        if (const std::optional<QString> message = message_for_registration_error(*error, ignore))
            show_error_message(*message);
    } else {
        QRLMixPanel::track(QRLAnalyticsEvent::RegisteredSshKeyPair);
    }
    // An already registered key counts as success for the controller. With
    // ignore_already_registered set, that reply shows nothing and the callback runs; without it,
    // the message is shown and the callback still runs.
    const bool registered =
        !error || error->is(QRLPublicKeyCollection::PublicKeyAlreadyRegisteredError);
    if (registered && !m_detached && m_controller.ssh_key_pair_did_register)
        m_controller.ssh_key_pair_did_register();
    // Lowered last, so the controller's callback still sees `registering` up.
    set_registering(false);
}

// Returns nothing when the key needs a passphrase that was not given. A decoding error does get a
// message, so a wrong passphrase ends the flow instead of prompting again.
std::optional<QString> QRLSSHKeyPairUI::message_for_read_error(const QRLError &error)
{
    if (error.is(QRLSSHKeyPair::PASSPHRASE_REQUIRED_ERROR_DOMAIN))
        return std::nullopt;
    if (error.is(QRLSSHKey::DECODING_ERROR_DOMAIN))
        return incorrect_passphrase_message();
    return description_of(error);
}

// Returns nothing when the outcome should pass in silence, which happens only for an already
// registered key that the controller asked to ignore.
std::optional<QString>
QRLSSHKeyPairUI::message_for_registration_error(const QRLError &error,
                                                bool ignore_already_registered)
{
    if (error.is(QRLPublicKeyCollection::PublicKeyAlreadyRegisteredError)) {
        if (ignore_already_registered)
            return std::nullopt;
        return already_registered_message();
    }
    if (error.is(QRLPublicKeyCollection::PublicKeyInvalidError))
        return invalid_public_key_message();
    return description_of(error);
}

void QRLSSHKeyPairUI::show_error_message(const QString &message)
{
    run_on_main([self = shared_from_this(), message] {
        // Tested when the dialog is about to open, not when it was requested, because the
        // controller may detach while the call is queued.
        if (self->m_detached)
            return;
        QRLErrorMessage{.text = message, .parent = self->controller_window()}.show();
    });
}

void QRLSSHKeyPairUI::prompt_user_for_password()
{
    run_on_main([self = shared_from_this()] {
        if (self->m_detached)
            return;
        auto *alert = new QMessageBox(QMessageBox::NoIcon, QString(), passphrase_prompt(),
                                      QMessageBox::NoButton, self->controller_window());
        alert->setObjectName(QStringLiteral("passphraseSheet"));
        alert->setTextFormat(Qt::PlainText);
        QPushButton *ok = alert->addButton(tr("OK"), QMessageBox::AcceptRole);
        alert->addButton(tr("Cancel"), QMessageBox::RejectRole);
        alert->setDefaultButton(ok);
        auto *field = new QLineEdit(alert);
        field->setObjectName(QStringLiteral("passphraseLineEdit"));
        field->setEchoMode(QLineEdit::Password);
        field->setFixedWidth(295);
        add_accessory(alert, field);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(Qt::WindowModal);
        // The alert is the connection's context, so the connection and the shared pointer it
        // captures go away with the alert. Any way of closing it other than OK counts as
        // cancelling.
        QObject::connect(alert, &QMessageBox::finished, alert, [self, alert, ok] {
            self->password_prompt_did_end(alert, alert->clickedButton() == ok);
        });
        // open() returns at once; the flow resumes through the finished signal.
        alert->open();
        field->setFocus();
    });
}

void QRLSSHKeyPairUI::password_prompt_did_end(QMessageBox *alert, bool confirmed)
{
    if (!confirmed || m_detached)
        return; // "Cancel" ends the flow; `registering` is already down
    auto *field = alert->findChild<QLineEdit *>(QStringLiteral("passphraseLineEdit"));
    const QString passphrase = field ? field->text() : QString();
    if (field)
        field->clear();
    // An empty answer opens a fresh prompt, repeatedly if need be, until text is entered or the
    // user cancels.
    if (passphrase.isEmpty()) {
        prompt_user_for_password();
        return;
    }
    // Decoding the key is work for a worker, like the rest of the flow.
    submit_read_and_register_public_key(passphrase);
}

QString QRLSSHKeyPairUI::passphrase_prompt()
{
    return tr("Enter your passphrase for the SSH key.");
}

QString QRLSSHKeyPairUI::incorrect_passphrase_message()
{
    return tr("Incorrect passphrase or invalid SSH keypair.");
}

QString QRLSSHKeyPairUI::already_registered_message()
{
    return tr("Public key is already registered with Quarlo.");
}

// Serves two cases: a key file that yielded no key locally, and a key refused at registration.
QString QRLSSHKeyPairUI::invalid_public_key_message()
{
    return tr("Public key is invalid.");
}

QString QRLSSHKeyPairUI::no_key_message()
{
    return tr("No SSH key found.");
}

// Shown before any request is made, when there is no API object or its access token is null.
QString QRLSSHKeyPairUI::not_signed_in_message()
{
    return tr("Sign in to Quarlo to register your SSH key.");
}
