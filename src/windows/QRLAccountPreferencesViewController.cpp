#include "QRLAccountPreferencesViewController.h"

#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLUser.h"
#include "ui_AccountPreferencesView.h"

QRLAccountPreferencesViewController::QRLAccountPreferencesViewController(QObject *parent)
    : QRLViewController(parent)
{
    set_title(QStringLiteral("Account"));
}

QRLAccountPreferencesViewController::~QRLAccountPreferencesViewController() = default;

void QRLAccountPreferencesViewController::did_click_sign_out_button()
{
    if (QRLAppInterface *app = QRLApp())
        app->sign_out();
}

QWidget *QRLAccountPreferencesViewController::load_view()
{
    auto *view = new QWidget;
    _ui = std::make_unique<Ui::AccountPreferencesView>();
    _ui->setupUi(view);
    QRLUser *user = QRLApp() ? QRLApp()->current_user() : nullptr;
    QRLBinding::bind(
        _ui->userLabel, user, QStringLiteral("username_and_full_name"),
        [label = _ui->userLabel](const QVariant &value) { label->setText(value.toString()); });
    QRLBinding::bind(
        _ui->emailLabel, user, QStringLiteral("email"),
        [label = _ui->emailLabel](const QVariant &value) { label->setText(value.toString()); });
    connect(_ui->signOutButton, &QAbstractButton::clicked, this,
            &QRLAccountPreferencesViewController::did_click_sign_out_button);
    return view;
}
