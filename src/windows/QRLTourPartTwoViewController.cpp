/*
 * Builds the middle tour screen, the one that leads both ways: Go Back and Continue ask the window
 * controller for the first and third screens, and Skip closes the welcome window through the
 * application object.
 */
#include "QRLTourPartTwoViewController.h"

#include "QRLApp.h"
#include "QRLImages.h"
#include "QRLWelcomeWindowController.h"
#include "ui_TourPartTwoView.h"

QRLTourPartTwoViewController::QRLTourPartTwoViewController(
    QRLWelcomeWindowController *window_controller)
    : m_window_controller(window_controller)
{}

QRLTourPartTwoViewController::~QRLTourPartTwoViewController() = default;

QWidget *QRLTourPartTwoViewController::load_view()
{
    auto *view = new QWidget;
    // The form object only holds pointers to the widgets that setupUi() creates under the view;
    // the view owns those widgets, so m_ui must not be used once the view is deleted.
    m_ui = std::make_unique<Ui::TourPartTwoView>();
    m_ui->setupUi(view);
    QRLImages::show_picture(m_ui->pictureLabel, QStringLiteral("tour-ports"), QSize(320, 150));
    connect(m_ui->goBackButton, &QAbstractButton::clicked, this,
            &QRLTourPartTwoViewController::did_click_go_back_button);
    connect(m_ui->continueButton, &QAbstractButton::clicked, this,
            &QRLTourPartTwoViewController::did_click_continue_button);
    connect(m_ui->skipTourButton, &QAbstractButton::clicked, this,
            &QRLTourPartTwoViewController::did_click_skip_tour_button);
    return view;
}

void QRLTourPartTwoViewController::did_click_go_back_button()
{
    m_window_controller->show_tour_part_one_view();
}

void QRLTourPartTwoViewController::did_click_continue_button()
{
    m_window_controller->show_tour_part_three_view();
}

void QRLTourPartTwoViewController::did_click_skip_tour_button()
{
    if (QRLAppInterface *app = qrl_app())
        app->close_welcome_window();
}
