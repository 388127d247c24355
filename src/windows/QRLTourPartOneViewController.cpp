/*
 * Builds the first tour screen and turns its buttons into navigation: Continue asks the window
 * controller for the second screen, Skip closes the welcome window through the application object,
 * if there is one.
 */
#include "QRLTourPartOneViewController.h"

#include "QRLApp.h"
#include "QRLImages.h"
#include "QRLWelcomeWindowController.h"
#include "ui_TourPartOneView.h"

QRLTourPartOneViewController::QRLTourPartOneViewController(
    QRLWelcomeWindowController *window_controller)
    : m_window_controller(window_controller)
{}

// Defined here because the generated form class is complete only in this source; the header
// forward-declares it, and the unique_ptr could not delete it there.
QRLTourPartOneViewController::~QRLTourPartOneViewController() = default;

QWidget *QRLTourPartOneViewController::load_view()
{
    auto *view = new QWidget;
    m_ui = std::make_unique<Ui::TourPartOneView>();
    m_ui->setupUi(view);
    QRLImages::show_picture(m_ui->pictureLabel, QStringLiteral("tour-menu"), QSize(320, 150));
    connect(m_ui->continueButton, &QAbstractButton::clicked, this,
            &QRLTourPartOneViewController::did_click_continue_button);
    connect(m_ui->skipTourButton, &QAbstractButton::clicked, this,
            &QRLTourPartOneViewController::did_click_skip_tour_button);
    return view;
}

void QRLTourPartOneViewController::did_click_continue_button()
{
    m_window_controller->show_tour_part_two_view();
}

void QRLTourPartOneViewController::did_click_skip_tour_button()
{
    if (QRLAppInterface *app = qrl_app())
        app->close_welcome_window();
}
