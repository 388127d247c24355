#include "QRLTourPartThreeViewController.h"

#include "QRLApp.h"
#include "QRLImages.h"
#include "QRLWelcomeWindowController.h"
#include "ui_TourPartThreeView.h"

QRLTourPartThreeViewController::QRLTourPartThreeViewController(
    QRLWelcomeWindowController *window_controller)
    : _window_controller(window_controller)
{}

QRLTourPartThreeViewController::~QRLTourPartThreeViewController() = default;

QWidget *QRLTourPartThreeViewController::load_view()
{
    auto *view = new QWidget;
    _ui = std::make_unique<Ui::TourPartThreeView>();
    _ui->setupUi(view);
    QRLImages::show_picture(_ui->pictureLabel, QStringLiteral("tour-folder"), QSize(320, 150));
    connect(_ui->goBackButton, &QAbstractButton::clicked, this,
            &QRLTourPartThreeViewController::did_click_go_back_button);
    connect(_ui->finishButton, &QAbstractButton::clicked, this,
            &QRLTourPartThreeViewController::did_click_finish_button);
    return view;
}

void QRLTourPartThreeViewController::did_click_go_back_button()
{
    _window_controller->show_tour_part_two_view();
}

void QRLTourPartThreeViewController::did_click_finish_button()
{
    if (QRLAppInterface *app = QRLApp())
        app->close_welcome_window();
}
