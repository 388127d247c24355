#include "QRLWelcomeViewController.h"

#include "QRLBinding.h"
#include "QRLImages.h"
#include "QRLWelcomeWindowController.h"
#include "ui_WelcomeView.h"

#include <QKeyEvent>

QRLWelcomeViewController::QRLWelcomeViewController(QRLWelcomeWindowController *window_controller)
    : _window_controller(window_controller)
{}

QRLWelcomeViewController::~QRLWelcomeViewController() = default;

void QRLWelcomeViewController::set_user_has_account(bool value)
{
    _user_has_account = value;
    Q_EMIT user_has_account_changed();
}

void QRLWelcomeViewController::did_click_continue_button()
{
    if (_user_has_account)
        _window_controller->show_sign_in_view();
    else
        _window_controller->show_sign_up_view();
}

QWidget *QRLWelcomeViewController::load_view()
{
    auto *view = new QWidget;
    _ui = std::make_unique<Ui::WelcomeView>();
    _ui->setupUi(view);
    QRLImages::show_picture(_ui->pictureLabel, QStringLiteral("quarlo-logo"), QSize(96, 96));
    QRLBinding::bind(_ui->haveAccountRadioButton, this, QStringLiteral("user_has_account"),
                     [this](const QVariant &value) {
                         const bool has = QRLBinding::is_set(value);
                         _ui->haveAccountRadioButton->setChecked(has);
                         _ui->newAccountRadioButton->setChecked(!has);
                     });
    connect(_ui->haveAccountRadioButton, &QAbstractButton::toggled, this, [this](bool checked) {
        if (checked != _user_has_account)
            set_user_has_account(checked);
    });
    connect(_ui->continueButton, &QAbstractButton::clicked, this,
            &QRLWelcomeViewController::did_click_continue_button);
    // Return continues, as the default button of the screen would (the window is no dialog):
    // the radio buttons leave the key to the screen.
    view->installEventFilter(this);
    _ui->continueButton->setDefault(true);
    return view;
}

bool QRLWelcomeViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && _ui &&
            _ui->continueButton->isEnabled()) {
            _ui->continueButton->click();
            return true;
        }
    }
    return QRLViewController::eventFilter(watched, event);
}
