#include "QRLTourPartTwoViewController.h"

#include "QRLApp.h"
#include "QRLImages.h"
#include "QRLWelcomeWindowController.h"
#include "ui_TourPartTwoView.h"

QRLTourPartTwoViewController::QRLTourPartTwoViewController(
    QRLWelcomeWindowController *window_controller)
    : _window_controller(window_controller)
{}

QRLTourPartTwoViewController::~QRLTourPartTwoViewController() = default;

QWidget *QRLTourPartTwoViewController::load_view()
{
    auto *view = new QWidget;
    _ui = std::make_unique<Ui::TourPartTwoView>();
    _ui->setupUi(view);
    QRLImages::show_picture(_ui->pictureLabel, QStringLiteral("tour-ports"), QSize(320, 150));
    connect(_ui->goBackButton, &QAbstractButton::clicked, this,
            &QRLTourPartTwoViewController::did_click_go_back_button);
    connect(_ui->continueButton, &QAbstractButton::clicked, this,
            &QRLTourPartTwoViewController::did_click_continue_button);
    connect(_ui->skipTourButton, &QAbstractButton::clicked, this,
            &QRLTourPartTwoViewController::did_click_skip_tour_button);
    return view;
}

void QRLTourPartTwoViewController::did_click_go_back_button()
{
    _window_controller->show_tour_part_one_view();
}

void QRLTourPartTwoViewController::did_click_continue_button()
{
    _window_controller->show_tour_part_three_view();
}

void QRLTourPartTwoViewController::did_click_skip_tour_button()
{
    if (QRLAppInterface *app = QRLApp())
        app->close_welcome_window();
}
