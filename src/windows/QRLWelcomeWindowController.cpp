#include "QRLWelcomeWindowController.h"

#include "QRLDesktop.h"
#include "QRLSignInViewController.h"
#include "QRLSignUpViewController.h"
#include "QRLTourPartOneViewController.h"
#include "QRLTourPartThreeViewController.h"
#include "QRLTourPartTwoViewController.h"
#include "QRLWelcomeViewController.h"
#include "QRLWindows.h"
#include "ui_WelcomeWindow.h"

#include <QEvent>
#include <QStackedWidget>

QRLWelcomeWindowController::QRLWelcomeWindowController(QRLDesktop *desktop)
    : _desktop(desktop ? desktop : QRLDesktop::standard()), _window(new QWidget),
      _ui(std::make_unique<Ui::WelcomeWindow>())
{
    _ui->setupUi(_window);
    _window->installEventFilter(this);
    _welcome = std::make_unique<QRLWelcomeViewController>(this);
    _sign_in = std::make_unique<QRLSignInViewController>(this);
    _sign_up = std::make_unique<QRLSignUpViewController>(this);
    _tour_one = std::make_unique<QRLTourPartOneViewController>(this);
    _tour_two = std::make_unique<QRLTourPartTwoViewController>(this);
    _tour_three = std::make_unique<QRLTourPartThreeViewController>(this);
    show_welcome_view();
}

QRLWelcomeWindowController::~QRLWelcomeWindowController()
{
    if (_window) {
        _window->removeEventFilter(this);
        _window->hide();
        // The controller may be dropped from one of the window's own button handlers.
        _window->deleteLater();
    }
}

void QRLWelcomeWindowController::show_window()
{
    QRLWindows::bring_to_front(_window);
}

void QRLWelcomeWindowController::close()
{
    _closing_should_terminate_app = false;
    if (_window)
        _window->close();
}

QWidget *QRLWelcomeWindowController::content_view() const
{
    return _ui->contentStackedWidget->currentWidget();
}

void QRLWelcomeWindowController::show_view_of(QRLViewController *controller)
{
    QWidget *view = controller->view();
    QStackedWidget *stack = _ui->contentStackedWidget;
    if (stack->indexOf(view) < 0)
        stack->addWidget(view);
    stack->setCurrentWidget(view);
}

void QRLWelcomeWindowController::show_welcome_view()
{
    show_view_of(_welcome.get());
}

void QRLWelcomeWindowController::show_sign_in_view()
{
    show_view_of(_sign_in.get());
}

void QRLWelcomeWindowController::show_sign_up_view()
{
    show_view_of(_sign_up.get());
}

void QRLWelcomeWindowController::show_tour_part_one_view()
{
    show_view_of(_tour_one.get());
}

void QRLWelcomeWindowController::show_tour_part_two_view()
{
    show_view_of(_tour_two.get());
}

void QRLWelcomeWindowController::show_tour_part_three_view()
{
    show_view_of(_tour_three.get());
}

bool QRLWelcomeWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window && event->type() == QEvent::Close)
        window_will_close();
    return QObject::eventFilter(watched, event);
}

void QRLWelcomeWindowController::window_will_close()
{
    if (_closing_should_terminate_app)
        _desktop->terminate_application();
}
