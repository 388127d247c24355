/*
 * Builds the last tour screen and handles its two buttons: Go Back asks the window controller for
 * the second screen again, Finish closes the welcome window through the application object.
 */
#include "QRLTourPartThreeViewController.h"

#include "QRLApp.h"
#include "QRLImages.h"
#include "QRLWelcomeWindowController.h"
#include "ui_TourPartThreeView.h"

QRLTourPartThreeViewController::QRLTourPartThreeViewController(
    QRLWelcomeWindowController *window_controller)
    : m_window_controller(window_controller)
{}

QRLTourPartThreeViewController::~QRLTourPartThreeViewController() = default;

QWidget *QRLTourPartThreeViewController::load_view()
{
    // Created without a parent: the base class deletes it on destruction unless it has been placed
    // inside another widget by then.
    auto *view = new QWidget;
    m_ui = std::make_unique<Ui::TourPartThreeView>();
    m_ui->setupUi(view);
    QRLImages::show_picture(m_ui->pictureLabel, QStringLiteral("tour-folder"), QSize(320, 150));
    connect(m_ui->goBackButton, &QAbstractButton::clicked, this,
            &QRLTourPartThreeViewController::did_click_go_back_button);
    connect(m_ui->finishButton, &QAbstractButton::clicked, this,
            &QRLTourPartThreeViewController::did_click_finish_button);
    return view;
}

void QRLTourPartThreeViewController::did_click_go_back_button()
{
    m_window_controller->show_tour_part_two_view();
}

void QRLTourPartThreeViewController::did_click_finish_button()
{
    // Without an application object the click does nothing.
    if (QRLAppInterface *app = qrl_app())
        app->close_welcome_window();
}
