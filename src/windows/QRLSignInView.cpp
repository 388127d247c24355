#include "QRLSignInView.h"

#include "ui_SignInView.h"

#include <QShowEvent>

QRLSignInView::QRLSignInView(QWidget *parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::SignInView>())
{
    m_ui->setupUi(this);
}

QRLSignInView::~QRLSignInView() = default;

QLineEdit *QRLSignInView::username_field() const
{
    return m_ui->usernameLineEdit;
}

void QRLSignInView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Put into a window (a screen change), not a window coming back from being minimised. With
    // the name of the last user filled in, the password is what is left to type.
    if (!event->spontaneous() && parentWidget()) {
        QLineEdit *field =
            username_field()->text().isEmpty() ? username_field() : m_ui->passwordLineEdit;
        field->setFocus(Qt::OtherFocusReason);
    }
}
