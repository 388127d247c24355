#pragma once

#include "QRLObserver.h"
#include "QRLViewController.h"

#include <QString>
#include <memory>

namespace Ui {
class SSHKeysPreferencesView;
}
class QRLSSHKeyPairUI;

// The "SSH Keys" preferences pane: the key pair found in ~/.ssh (its files, its MD5 fingerprint
// as the service compares it, its SHA256 fingerprint and type as ssh-keygen -l shows them, a DSA
// key passed over and why, and whether the service has it), with Rescan, Generate (only while there
// is no key) and Register with Quarlo. The flows run in the background with progress shown;
// failures, an already registered key included, end in an "Error" sheet on the preferences window,
// which stays open.
class QRLSSHKeysPreferencesViewController : public QRLViewController, public QRLObserver
{
    Q_OBJECT
    Q_PROPERTY(QObject *key_pair_ui READ key_pair_ui_object CONSTANT)
    // "Registered with Quarlo", "Not registered with Quarlo", or "Unknown" while the public key
    // has not been read.
    Q_PROPERTY(
        QString registration_status READ registration_status NOTIFY registration_status_changed)

public:
    static QString no_key_text();
    static QString registered_text();
    static QString not_registered_text();
    static QString unknown_text();
    // Why the DSA key at `path` is not used.
    static QString skipped_dsa_key_text(const QString &path);

    explicit QRLSSHKeysPreferencesViewController(QObject *parent = nullptr);
    ~QRLSSHKeysPreferencesViewController() override;

    void did_click_rescan_button();
    void did_click_generate_button();
    void did_click_register_public_key_to_quarlo_button();

    QRLSSHKeyPairUI *key_pair_ui() const { return m_key_pair_ui.get(); }
    QString registration_status() const { return m_registration_status; }
    // The widgets of the view (builds it).
    Ui::SSHKeysPreferencesView *ui();

Q_SIGNALS:
    void registration_status_changed();

protected:
    QWidget *load_view() override;

private:
    QObject *key_pair_ui_object() const;
    void update_registration_status();
    void update_buttons();

    std::unique_ptr<Ui::SSHKeysPreferencesView> m_ui;
    std::shared_ptr<QRLSSHKeyPairUI> m_key_pair_ui;
    QString m_registration_status;
};
