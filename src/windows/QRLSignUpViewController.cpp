/*
 * Sends the user to the website to sign up. Each time the view is put into the window, a
 * single-shot timer is started; when it fires, or when the user clicks to reopen, open_web_page()
 * opens the page and clears the timer. Going back clears it too.
 */
#include "QRLSignUpViewController.h"

#include "QRLConstants.h"
#include "QRLDesktop.h"
#include "QRLSettings.h"
#include "QRLSignUpView.h"
#include "QRLWelcomeWindowController.h"
#include "ui_SignUpView.h"

QRLSignUpViewController::QRLSignUpViewController(QRLWelcomeWindowController *window_controller)
    : m_window_controller(window_controller)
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
    delete m_timer;
    // Owned by the controller, so a pending timer is destroyed along with it.
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    // Precise, so that timers started one after the other also fire in that order.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &QRLSignUpViewController::open_web_page);
    m_timer->start(OPEN_DELAY);
}

void QRLSignUpViewController::open_web_page()
{
    m_window_controller->desktop()->open_web_page(qrl_settings().host +
                                                  QLatin1String(QRLConstants::QRL_SIGN_UP_PATH));
    // A click during the delay also ends here, so the pending timer cannot open the page a second
    // time. deleteLater() is needed because this may be running inside the timer's own timeout
    // signal.
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
}

void QRLSignUpViewController::did_click_go_back_button()
{
    // Otherwise the browser would open after the user had left the screen.
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    m_window_controller->show_welcome_view();
}

void QRLSignUpViewController::did_click_reopen_page_button()
{
    open_web_page();
}
