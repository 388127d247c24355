#include "QRLSignUpViewController.h"

#include "QRLConstants.h"
#include "QRLDesktop.h"
#include "QRLSettings.h"
#include "QRLSignUpView.h"
#include "QRLWelcomeWindowController.h"
#include "ui_SignUpView.h"

QRLSignUpViewController::QRLSignUpViewController(QRLWelcomeWindowController *window_controller)
    : _window_controller(window_controller)
{}

QWidget *QRLSignUpViewController::load_view()
{
    auto *view = new QRLSignUpView;
    connect(view, &QRLSignUpView::moved_to_window, this,
            &QRLSignUpViewController::schedule_to_open_web_page);
    connect(view->ui()->goBackButton, &QAbstractButton::clicked, this,
            &QRLSignUpViewController::did_click_go_back_button);
    connect(view->ui()->reopenPageButton, &QAbstractButton::clicked, this,
            &QRLSignUpViewController::did_click_reopen_page_button);
    return view;
}

void QRLSignUpViewController::schedule_to_open_web_page()
{
    // A fresh timer for each showing; one still pending from before is dropped with it, so the
    // page opens once.
    delete _timer;
    _timer = new QTimer(this);
    _timer->setSingleShot(true);
    // Precise, so that timers started one after the other also fire in that order.
    _timer->setTimerType(Qt::PreciseTimer);
    connect(_timer, &QTimer::timeout, this, &QRLSignUpViewController::open_web_page);
    _timer->start(OPEN_DELAY_MS);
}

void QRLSignUpViewController::open_web_page()
{
    _window_controller->desktop()->open_web_page(QRLSettings().host +
                                                 QLatin1String(QRLConstants::QRL_SIGN_UP_PATH));
    if (_timer) {
        _timer->stop();
        _timer->deleteLater();
        _timer = nullptr;
    }
}

void QRLSignUpViewController::did_click_go_back_button()
{
    if (_timer) {
        _timer->stop();
        _timer->deleteLater();
        _timer = nullptr;
    }
    _window_controller->show_welcome_view();
}

void QRLSignUpViewController::did_click_reopen_page_button()
{
    open_web_page();
}
