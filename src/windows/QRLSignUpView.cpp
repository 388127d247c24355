#include "QRLSignUpView.h"

#include "ui_SignUpView.h"

#include <QShowEvent>

QRLSignUpView::QRLSignUpView(QWidget *parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::SignUpView>())
{
    m_ui->setupUi(this);
}

QRLSignUpView::~QRLSignUpView() = default;

void QRLSignUpView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A screen change, not the window coming back from being minimised.
    if (!event->spontaneous() && parentWidget())
        Q_EMIT moved_to_window();
}
