#include "QRLSSHKeyPairWindowController.h"

#include "QRLBinding.h"
#include "QRLSSHKeyPairUI.h"
#include "QRLWindows.h"
#include "ui_SSHKeyPairWindow.h"

#include <QPushButton>

QRLSSHKeyPairWindowController::QRLSSHKeyPairWindowController()
    : _window(new QWidget), _ui(std::make_unique<Ui::SSHKeyPairWindow>())
{
    _ui->setupUi(_window);
    QRLSSHKeyPairUI::Controller controller;
    controller.window = [this]() -> QWidget * { return _window; };
    // Here an already registered key is what the user wanted: the window just closes.
    controller.ignore_already_registered = true;
    controller.ssh_key_pair_did_register = [this] { ssh_key_pair_did_register(); };
    _key_pair_ui = QRLSSHKeyPairUI::create(std::move(controller));

    const QString busy = QStringLiteral("generating_or_registering");
    for (QWidget *indicator : {static_cast<QWidget *>(_ui->generateProgressBar),
                               static_cast<QWidget *>(_ui->registerProgressBar)})
        QRLBinding::visible(indicator, _key_pair_ui.get(), busy);
    QRLBinding::enabled(_ui->generateButton, _key_pair_ui.get(), busy, true);
    QRLBinding::enabled(_ui->registerButton, _key_pair_ui.get(), busy, true);
    connect(_ui->generateButton, &QAbstractButton::clicked, this,
            &QRLSSHKeyPairWindowController::did_click_generate_button);
    connect(_ui->registerButton, &QAbstractButton::clicked, this,
            &QRLSSHKeyPairWindowController::did_click_register_button);
}

QRLSSHKeyPairWindowController::~QRLSSHKeyPairWindowController()
{
    // A flow still running finishes without sheets or calls into this controller.
    _key_pair_ui->detach_controller();
    if (_window) {
        _window->hide();
        _window->deleteLater();
    }
}

bool QRLSSHKeyPairWindowController::generating() const
{
    return _key_pair_ui->generating();
}

bool QRLSSHKeyPairWindowController::registering() const
{
    return _key_pair_ui->registering();
}

bool QRLSSHKeyPairWindowController::generating_or_registering() const
{
    return _key_pair_ui->generating_or_registering();
}

QObject *QRLSSHKeyPairWindowController::key_pair_ui_object() const
{
    return _key_pair_ui.get();
}

QWidget *QRLSSHKeyPairWindowController::generate_keypair_view() const
{
    return _ui->generateKeypairView;
}

QWidget *QRLSSHKeyPairWindowController::register_keypair_view() const
{
    return _ui->registerKeypairView;
}

QWidget *QRLSSHKeyPairWindowController::content_view() const
{
    return _ui->contentStackedWidget->currentWidget();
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
    if (!_window)
        return;
    _ui->contentStackedWidget->setCurrentWidget(view);
    if (!_window->isVisible())
        QRLWindows::centre_on_screen(_window);
    QRLWindows::bring_to_front(_window);
}

void QRLSSHKeyPairWindowController::did_click_generate_button()
{
    _key_pair_ui->submit_generate_key_pair(true);
}

void QRLSSHKeyPairWindowController::did_click_register_button()
{
    _key_pair_ui->submit_read_and_register_public_key();
}

void QRLSSHKeyPairWindowController::ssh_key_pair_did_register()
{
    if (_window)
        _window->close();
}
