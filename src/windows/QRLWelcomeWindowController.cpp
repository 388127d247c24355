/*
 * Shows one screen at a time in a single window by switching the pages of a stacked widget. The
 * screen controllers are all made at once, but each view is built and added to the stack the first
 * time it is shown. Closing is watched through an event filter on the window, and a flag decides
 * whether that ends the application.
 */
#include "QRLWelcomeWindowController.h"

#include "QRLDesktop.h"
#include "QRLSignInViewController.h"
#include "QRLSignUpViewController.h"
#include "QRLTourPageViewController.h"
#include "QRLWelcomeViewController.h"
#include "QRLWindows.h"
#include "ui_WelcomeWindow.h"

#include <QEvent>
#include <QStackedWidget>

QRLWelcomeWindowController::QRLWelcomeWindowController(QRLDesktop *desktop)
    : m_desktop(desktop ? desktop : QRLDesktop::standard()), m_window(new QWidget),
      m_ui(std::make_unique<Ui::WelcomeWindow>())
{
    m_ui->setupUi(m_window);
    // The window is a plain QWidget, so its close event can only be seen through a filter.
    m_window->installEventFilter(this);
    m_welcome = std::make_unique<QRLWelcomeViewController>(this);
    m_sign_in = std::make_unique<QRLSignInViewController>(this);
    m_sign_up = std::make_unique<QRLSignUpViewController>(this);
    for (int page = 0; page < QRLTourPageViewController::PAGE_COUNT; ++page)
        m_tour.push_back(std::make_unique<QRLTourPageViewController>(this, page));
    show_welcome_view();
}

QRLWelcomeWindowController::~QRLWelcomeWindowController()
{
    if (m_window) {
        // Removed first, so that no event during hiding or the later deletion reaches a controller
        // that is being destroyed.
        m_window->removeEventFilter(this);
        m_window->hide();
        // The controller may be dropped from one of the window's own button handlers.
        m_window->deleteLater();
    }
}

void QRLWelcomeWindowController::show_window()
{
    QRLWindows::bring_to_front(m_window);
}

void QRLWelcomeWindowController::close()
{
    // Must be cleared before the call below, because the close event arrives during it and the
    // filter reads the flag then. It stays false from then on.
    m_closing_should_terminate_app = false;
    if (m_window)
        m_window->close();
}

QWidget *QRLWelcomeWindowController::content_view() const
{
    return m_ui->contentStackedWidget->currentWidget();
}

void QRLWelcomeWindowController::show_view_of(QRLViewController *controller)
{
    QWidget *view = controller->view();
    QStackedWidget *stack = m_ui->contentStackedWidget;
    // Adding a view makes it a child of the stack, so the window deletes it and not its
    // controller.
    if (stack->indexOf(view) < 0)
        stack->addWidget(view);
    stack->setCurrentWidget(view);
}

void QRLWelcomeWindowController::show_welcome_view()
{
    show_view_of(m_welcome.get());
}

void QRLWelcomeWindowController::show_sign_in_view()
{
    show_view_of(m_sign_in.get());
}

void QRLWelcomeWindowController::show_sign_up_view()
{
    show_view_of(m_sign_up.get());
}

void QRLWelcomeWindowController::show_tour_part_one_view()
{
    show_tour_page(0);
}

void QRLWelcomeWindowController::show_tour_part_two_view()
{
    show_tour_page(1);
}

void QRLWelcomeWindowController::show_tour_part_three_view()
{
    show_tour_page(2);
}

void QRLWelcomeWindowController::show_tour_page(int page)
{
    if (QRLTourPageViewController *controller = tour_page_view_controller(page))
        show_view_of(controller);
}

QRLTourPageViewController *QRLWelcomeWindowController::tour_page_view_controller(int page) const
{
    // An index outside the tour, such as -1, gives null, and show_tour_page then leaves the
    // current screen in place.
    return page >= 0 && page < int(m_tour.size()) ? m_tour[size_t(page)].get() : nullptr;
}

bool QRLWelcomeWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close)
        window_will_close();
    // The event is only observed, not consumed, so the window goes on to close.
    return QObject::eventFilter(watched, event);
}

void QRLWelcomeWindowController::window_will_close()
{
    if (m_closing_should_terminate_app)
        m_desktop->terminate_application();
}
