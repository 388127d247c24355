/*
 * Fills a preferences pane with the key pair the application holds and whether the service lists
 * it. The key pair and the key list are the source of truth: bindings copy the key's properties
 * into labels, while two observers recompute the registration status, which then drives its own
 * label and the buttons. Clicks do not touch the widgets themselves; they hand a flow to the
 * shared helper, and a rescan also fetches the list, so what changed comes back through the
 * observed properties. The observers must exist before the first key search starts, and the
 * destructor ends them and the helper's hooks.
 */
#include "QRLSSHKeysPreferencesViewController.h"

#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLKernel.h"
#include "QRLPublicKeyCollection.h"
#include "QRLSSHKeyPair.h"
#include "QRLSSHKeyPairUI.h"
#include "ui_SSHKeysPreferencesView.h"

#include <QPointer>
#include <QPushButton>

namespace {

// Null while there is no application object, so callers test the result before using it.
QRLSSHKeyPair *key_pair()
{
    return qrl_app() ? qrl_app()->ssh_key_pair() : nullptr;
}

QRLPublicKeyCollection *public_keys()
{
    return qrl_app() ? qrl_app()->public_keys() : nullptr;
}

} // namespace

QString QRLSSHKeysPreferencesViewController::no_key_text()
{
    return tr("No SSH key found");
}

// Doubles as a state value: update_buttons() compares the current status with this text to decide
// whether Register is offered.
QString QRLSSHKeysPreferencesViewController::registered_text()
{
    return tr("Registered with Quarlo");
}

QString QRLSSHKeysPreferencesViewController::not_registered_text()
{
    return tr("Not registered with Quarlo");
}

QString QRLSSHKeysPreferencesViewController::skipped_dsa_key_text(const QString &path)
{
    return tr("%1 is a DSA key, which OpenSSH no longer accepts: Quarlo does not use it. Make "
              "a new key (Generate) or use an RSA or Ed25519 key.")
        .arg(path);
}

QString QRLSSHKeysPreferencesViewController::unknown_text()
{
    return tr("Unknown");
}

QRLSSHKeysPreferencesViewController::QRLSSHKeysPreferencesViewController(QObject *parent)
    : QRLViewController(parent), m_registration_status(unknown_text())
{
    set_title(tr("SSH Keys"));
    // The other two fields keep their defaults: an already registered key is reported in a sheet,
    // and a successful registration makes no call into this pane.
    QRLSSHKeyPairUI::Controller controller;
    // Sheets go on the preferences window (the view alone while it is in none).
    controller.window = [this]() -> QWidget * { return window() ? window() : view(); };
    m_key_pair_ui = QRLSSHKeyPairUI::create(std::move(controller));

    // The fingerprint changes on workers, the list of registered keys on the main thread.
    const auto status_changed = [self = QPointer<QRLSSHKeysPreferencesViewController>(this)](
                                    const QVariant &, const QRLChange &) {
        // The posted call may run after the pane is gone; the QPointer then reads null and nothing
        // happens, where a captured this would dangle.
        run_on_main([self] {
            if (self)
                self->update_registration_status();
        });
    };
    if (QRLSSHKeyPair *pair = key_pair())
        observe(pair, QStringLiteral("public_key_md5_fingerprint"), status_changed);
    if (QRLPublicKeyCollection *keys = public_keys())
        observe(keys, QStringLiteral("content"), status_changed);
    // No view has been built yet, so this sets the starting status and update_buttons() returns
    // early.
    update_registration_status();

    // Comes last because the search runs on another thread: a fingerprint found before the
    // observer was attached could be missed.
    m_key_pair_ui->submit_find_keys();
}

// A running flow can keep the helper alive beyond this object, and the window hook captures this,
// so letting go of the shared pointer is not enough: the hooks have to be detached explicitly.
QRLSSHKeysPreferencesViewController::~QRLSSHKeysPreferencesViewController()
{
    stop_observing_all();
    m_key_pair_ui->detach_controller();
}

// Defined here because converting to QObject needs the full helper type, which the header only
// forward-declares.
QObject *QRLSSHKeysPreferencesViewController::key_pair_ui_object() const
{
    return m_key_pair_ui.get();
}

// m_ui stays null until load_view() has run, so view() has to be called before the pointer is
// read.
Ui::SSHKeysPreferencesView *QRLSSHKeysPreferencesViewController::ui()
{
    view();
    return m_ui.get();
}

QWidget *QRLSSHKeysPreferencesViewController::load_view()
{
    auto *view = new QWidget;
    m_ui = std::make_unique<Ui::SSHKeysPreferencesView>();
    m_ui->setupUi(view);
    Ui::SSHKeysPreferencesView *ui = m_ui.get();

    if (QRLSSHKeyPair *pair = key_pair()) {
        QRLBinding::bind(ui->privateKeyLabel, pair, QStringLiteral("private_key_path"),
                         [ui](const QVariant &value) {
                             const QString path = value.toString();
                             ui->privateKeyLabel->setText(path.isEmpty() ? no_key_text() : path);
                         });
        QRLBinding::bind(ui->publicKeyLabel, pair, QStringLiteral("public_key_path"),
                         [ui](const QVariant &value) {
                             const QString path = value.toString();
                             ui->publicKeyLabel->setText(path.isEmpty() ? tr("None") : path);
                         });
        QRLBinding::bind(ui->fingerprintLabel, pair, QStringLiteral("public_key_md5_fingerprint"),
                         [ui](const QVariant &value) {
                             const QString fingerprint = value.toString();
                             ui->fingerprintLabel->setText(fingerprint.isEmpty() ? unknown_text()
                                                                                 : fingerprint);
                         });
        QRLBinding::bind(ui->sha256FingerprintLabel, pair,
                         QStringLiteral("public_key_sha256_fingerprint"),
                         [ui](const QVariant &value) {
                             const QString fingerprint = value.toString();
                             ui->sha256FingerprintLabel->setText(
                                 fingerprint.isEmpty() ? unknown_text() : fingerprint);
                         });
        QRLBinding::bind(ui->keyTypeLabel, pair, QStringLiteral("public_key_type"),
                         [ui](const QVariant &value) {
                             const QString type = value.toString();
                             ui->keyTypeLabel->setText(type.isEmpty() ? unknown_text() : type);
                         });
        // The text is set for an empty path as well, but the label is then hidden, so the sentence
        // without a file name is not seen.
        QRLBinding::bind(ui->skippedDSAKeyLabel, pair, QStringLiteral("skipped_dsa_key_path"),
                         [ui](const QVariant &value) {
                             const QString path = value.toString();
                             ui->skippedDSAKeyLabel->setText(skipped_dsa_key_text(path));
                             ui->skippedDSAKeyLabel->setVisible(!path.isEmpty());
                         });
        // The new value is ignored because it is only one of the conditions for Generate;
        // update_buttons() weighs it together with the running flow.
        QRLBinding::bind(ui->generateButton, pair, QStringLiteral("can_generate_keys"),
                         [this](const QVariant &) { update_buttons(); });
    } else {
        // With no key pair object nothing is bound, so only these two labels are set by hand; the
        // registration label is still bound below and shows the unknown text.
        ui->privateKeyLabel->setText(no_key_text());
        ui->skippedDSAKeyLabel->hide();
    }
    QRLBinding::bind(
        ui->registrationLabel, this, QStringLiteral("registration_status"),
        [ui](const QVariant &value) { ui->registrationLabel->setText(value.toString()); });
    const QString busy = QStringLiteral("generating_or_registering");
    QRLBinding::visible(ui->busyProgressBar, m_key_pair_ui.get(), busy);
    // Attached to the Rescan button only, yet it refreshes all three buttons, since each of them
    // is disabled while a flow runs.
    QRLBinding::bind(ui->rescanButton, m_key_pair_ui.get(), busy,
                     [this](const QVariant &) { update_buttons(); });

    connect(ui->rescanButton, &QAbstractButton::clicked, this,
            &QRLSSHKeysPreferencesViewController::did_click_rescan_button);
    connect(ui->generateButton, &QAbstractButton::clicked, this,
            &QRLSSHKeysPreferencesViewController::did_click_generate_button);
    connect(ui->registerPublicKeyToQuarloButton, &QAbstractButton::clicked, this,
            &QRLSSHKeysPreferencesViewController::did_click_register_public_key_to_quarlo_button);
    return view;
}

// Generate only while there is no key, register only a key the service does not list yet;
// nothing while a flow runs.
void QRLSSHKeysPreferencesViewController::update_buttons()
{
    // The constructor gets here through update_registration_status() before the view is built.
    if (!m_ui)
        return;
    const bool busy = m_key_pair_ui->generating_or_registering();
    QRLSSHKeyPair *pair = key_pair();
    m_ui->rescanButton->setEnabled(!busy);
    m_ui->generateButton->setEnabled(!busy && pair && pair->can_generate_keys());
    // Only the registered text blocks this button. With a private key on disk and the status still
    // unknown, for example because the public key has not been read, the user can register. The
    // comparison is between translated texts, so the status has to be set from registered_text()
    // itself.
    m_ui->registerPublicKeyToQuarloButton->setEnabled(!busy && pair &&
                                                      !pair->private_key_path().isEmpty() &&
                                                      m_registration_status != registered_text());
}

// Looks the key's MD5 fingerprint up in the service's list. An empty fingerprint or a missing list
// gives unknown rather than not registered, as nothing could be compared. For example, a
// fingerprint the list contains gives the registered text and disables Register; once the key
// leaves the list, the next change of content turns the status back and enables it.
void QRLSSHKeysPreferencesViewController::update_registration_status()
{
    QRLSSHKeyPair *pair = key_pair();
    QRLPublicKeyCollection *keys = public_keys();
    const QString fingerprint = pair ? pair->public_key_md5_fingerprint() : QString();
    QString status = unknown_text();
    if (!fingerprint.isEmpty() && keys)
        status =
            keys->contains_fingerprint(fingerprint) ? registered_text() : not_registered_text();
    // Stored before the signal and the button update, because both the label's binding and
    // update_buttons() read the member.
    m_registration_status = status;
    Q_EMIT registration_status_changed();
    update_buttons();
}

void QRLSSHKeysPreferencesViewController::did_click_rescan_button()
{
    // Returns at once; a changed fingerprint reaches the status later through the observer set up
    // in the constructor.
    m_key_pair_ui->submit_find_keys();
    // The service's list too, so "registered" is current (keys added or removed elsewhere).
    if (qrl_app() && qrl_app()->public_keys())
        qrl_app()->public_keys()->fetch();
}

void QRLSSHKeysPreferencesViewController::did_click_generate_button()
{
    // Generated only; registering it is the user's next click.
    m_key_pair_ui->submit_generate_key_pair(false);
}

void QRLSSHKeysPreferencesViewController::did_click_register_public_key_to_quarlo_button()
{
    // Starts without a passphrase; if the private key turns out to need one, the helper asks for
    // it in its own sheet. Success is not reported back here, so the status moves only when the
    // observed key list or fingerprint changes.
    m_key_pair_ui->submit_read_and_register_public_key();
}
