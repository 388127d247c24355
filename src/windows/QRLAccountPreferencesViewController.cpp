/*
 * Builds the account pane from its form and binds two labels to the current user, so later changes
 * reach them without code here. Signing out is passed on to the application object.
 */
#include "QRLAccountPreferencesViewController.h"

#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLUser.h"
#include "ui_AccountPreferencesView.h"

#include <QCoreApplication>

QRLAccountPreferencesViewController::QRLAccountPreferencesViewController(QObject *parent)
    : QRLViewController(parent)
{
    set_title(QCoreApplication::translate("QRLAccountPreferencesViewController", "Account"));
}

// Defined here because the unique_ptr needs the complete form class to delete it, and the header
// only declares that class.
QRLAccountPreferencesViewController::~QRLAccountPreferencesViewController() = default;

void QRLAccountPreferencesViewController::did_click_sign_out_button()
{
    if (QRLAppInterface *app = qrl_app())
        app->sign_out();
}

QWidget *QRLAccountPreferencesViewController::load_view()
{
    auto *view = new QWidget;
    m_ui = std::make_unique<Ui::AccountPreferencesView>();
    m_ui->setupUi(view);
    // Read once, when the view is built. With no user the bindings do nothing and the labels keep
    // the form's own text.
    QRLUser *user = qrl_app() ? qrl_app()->current_user() : nullptr;
    QRLBinding::bind(
        m_ui->userLabel, user, QStringLiteral("username_and_full_name"),
        [label = m_ui->userLabel](const QVariant &value) { label->setText(value.toString()); });
    QRLBinding::bind(
        m_ui->emailLabel, user, QStringLiteral("email"),
        [label = m_ui->emailLabel](const QVariant &value) { label->setText(value.toString()); });
    connect(m_ui->signOutButton, &QAbstractButton::clicked, this,
            &QRLAccountPreferencesViewController::did_click_sign_out_button);
    return view;
}
