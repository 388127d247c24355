#pragma once

#include "QRLInterfaceFactory.h"

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>

namespace Ui {
class SSHKeyPairWindow;
}
class QRLSSHKeyPairUI;

// The window that offers a new user an SSH key (generate view) or a user whose key the service
// does not know yet its registration (register view). Its button runs the key pair flow in the
// background; the window shows progress while the flow runs and closes itself once the key is
// registered, also when the service already had it. Other failures leave it open with an
// "Error" sheet, and the user may try again.
class QRLSSHKeyPairWindowController : public QObject, public QRLKeyPairPrompt
{
    Q_OBJECT
    // The flows and their flags ("key_pair_ui.generating_or_registering" for observers).
    Q_PROPERTY(QObject *key_pair_ui READ key_pair_ui_object CONSTANT)

public:
    QRLSSHKeyPairWindowController();
    ~QRLSSHKeyPairWindowController() override;

    void show_generate_keypair_window() override;
    void show_register_keypair_window() override;

    void did_click_generate_button();
    void did_click_register_button();
    // The key is registered: the window's work is done.
    void ssh_key_pair_did_register();

    bool generating() const;
    bool registering() const;
    bool generating_or_registering() const;

    QRLSSHKeyPairUI *key_pair_ui() const { return m_key_pair_ui.get(); }
    QWidget *window() const { return m_window; }
    QWidget *generate_keypair_view() const;
    QWidget *register_keypair_view() const;
    // The view shown now.
    QWidget *content_view() const;
    Ui::SSHKeyPairWindow *ui() const { return m_ui.get(); }

private:
    QObject *key_pair_ui_object() const;
    void show_window_with_view(QWidget *view);

    QPointer<QWidget> m_window;
    std::unique_ptr<Ui::SSHKeyPairWindow> m_ui;
    std::shared_ptr<QRLSSHKeyPairUI> m_key_pair_ui;
};
