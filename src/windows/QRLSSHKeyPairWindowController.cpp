/*
 * Ties a two-page window to one key pair flow object. The constructor builds the widgets, hands
 * over its hooks, and binds the progress bars and buttons of both pages to the same busy flag, so
 * a flow started on one page locks the other too. A click only submits a flow; success comes back
 * through the registration hook, which closes the window. The destructor must detach from the flow
 * object, because a running flow can outlive this controller.
 */
#include "QRLSSHKeyPairWindowController.h"

#include "QRLBinding.h"
#include "QRLSSHKeyPairUI.h"
#include "QRLWindows.h"
#include "ui_SSHKeyPairWindow.h"

#include <QPushButton>

QRLSSHKeyPairWindowController::QRLSSHKeyPairWindowController()
    : m_window(new QWidget), m_ui(std::make_unique<Ui::SSHKeyPairWindow>())
{
    m_ui->setupUi(m_window);
    QRLSSHKeyPairUI::Controller controller;
    // Holds a plain `this`, valid until detach_controller(). It reads m_window at call time, so a
    // window already deleted gives nullptr.
    controller.window = [this]() -> QWidget * { return m_window; };
    // Here an already registered key is what the user wanted: the window just closes.
    controller.ignore_already_registered = true;
    controller.ssh_key_pair_did_register = [this] { ssh_key_pair_did_register(); };
    m_key_pair_ui = QRLSSHKeyPairUI::create(std::move(controller));

    const QString busy = QStringLiteral("generating_or_registering");
    for (QWidget *indicator : {static_cast<QWidget *>(m_ui->generateProgressBar),
                               static_cast<QWidget *>(m_ui->registerProgressBar)})
        QRLBinding::visible(indicator, m_key_pair_ui.get(), busy);
    // The last argument inverts the flag: the button is on while nothing runs.
    QRLBinding::enabled(m_ui->generateButton, m_key_pair_ui.get(), busy, true);
    QRLBinding::enabled(m_ui->registerButton, m_key_pair_ui.get(), busy, true);
    connect(m_ui->generateButton, &QAbstractButton::clicked, this,
            &QRLSSHKeyPairWindowController::did_click_generate_button);
    connect(m_ui->registerButton, &QAbstractButton::clicked, this,
            &QRLSSHKeyPairWindowController::did_click_register_button);
}

QRLSSHKeyPairWindowController::~QRLSSHKeyPairWindowController()
{
    // A flow still running finishes without sheets or calls into this controller.
    m_key_pair_ui->detach_controller();
    // Hidden at once because deleteLater() waits for the event loop.
    if (m_window) {
        m_window->hide();
        m_window->deleteLater();
    }
}

bool QRLSSHKeyPairWindowController::generating() const
{
    return m_key_pair_ui->generating();
}

bool QRLSSHKeyPairWindowController::registering() const
{
    return m_key_pair_ui->registering();
}

bool QRLSSHKeyPairWindowController::generating_or_registering() const
{
    return m_key_pair_ui->generating_or_registering();
}

QObject *QRLSSHKeyPairWindowController::key_pair_ui_object() const
{
    return m_key_pair_ui.get();
}

QWidget *QRLSSHKeyPairWindowController::generate_keypair_view() const
{
    return m_ui->generateKeypairView;
}

QWidget *QRLSSHKeyPairWindowController::register_keypair_view() const
{
    return m_ui->registerKeypairView;
}

QWidget *QRLSSHKeyPairWindowController::content_view() const
{
    return m_ui->contentStackedWidget->currentWidget();
}

void QRLSSHKeyPairWindowController::show_generate_keypair_window()
{
    show_window_with_view(generate_keypair_view());
}

void QRLSSHKeyPairWindowController::show_register_keypair_window()
{
    show_window_with_view(register_keypair_view());
}

void QRLSSHKeyPairWindowController::show_window_with_view(QWidget *view)
{
    if (!m_window)
        return;
    m_ui->contentStackedWidget->setCurrentWidget(view);
    // Only a hidden window is centred; one already open stays where the user moved it.
    if (!m_window->isVisible())
        QRLWindows::centre_on_screen(m_window);
    QRLWindows::bring_to_front(m_window);
}

void QRLSSHKeyPairWindowController::did_click_generate_button()
{
    // `true` chains the registration to the generation, so one click does both.
    m_key_pair_ui->submit_generate_key_pair(true);
}

void QRLSSHKeyPairWindowController::did_click_register_button()
{
    // No passphrase is given here; the flow asks for one if the key needs it.
    m_key_pair_ui->submit_read_and_register_public_key();
}

void QRLSSHKeyPairWindowController::ssh_key_pair_did_register()
{
    if (m_window)
        m_window->close();
}
