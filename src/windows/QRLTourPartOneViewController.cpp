#include "QRLTourPartOneViewController.h"

#include "QRLApp.h"
#include "QRLImages.h"
#include "QRLWelcomeWindowController.h"
#include "ui_TourPartOneView.h"

QRLTourPartOneViewController::QRLTourPartOneViewController(
    QRLWelcomeWindowController *window_controller)
    : _window_controller(window_controller)
{}

QRLTourPartOneViewController::~QRLTourPartOneViewController() = default;

QWidget *QRLTourPartOneViewController::load_view()
{
    auto *view = new QWidget;
    _ui = std::make_unique<Ui::TourPartOneView>();
    _ui->setupUi(view);
    QRLImages::show_picture(_ui->pictureLabel, QStringLiteral("tour-menu"), QSize(320, 150));
    connect(_ui->continueButton, &QAbstractButton::clicked, this,
            &QRLTourPartOneViewController::did_click_continue_button);
    connect(_ui->skipTourButton, &QAbstractButton::clicked, this,
            &QRLTourPartOneViewController::did_click_skip_tour_button);
    return view;
}

void QRLTourPartOneViewController::did_click_continue_button()
{
    _window_controller->show_tour_part_two_view();
}

void QRLTourPartOneViewController::did_click_skip_tour_button()
{
    if (QRLAppInterface *app = QRLApp())
        app->close_welcome_window();
}
