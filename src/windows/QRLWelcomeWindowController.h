#pragma once

#include "QRLInterfaceFactory.h"

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

namespace Ui {
class WelcomeWindow;
}
class QStackedWidget;
class QRLDesktop;
class QRLViewController;
class QRLWelcomeViewController;
class QRLSignInViewController;
class QRLSignUpViewController;
class QRLTourPageViewController;

// The window a signed-out user sees: welcome, sign-in, sign-up and a three-screen tour, one at a
// time. Closing it with its close button quits the application; closing it through `close`
// (the application ends the onboarding) does not.
class QRLWelcomeWindowController : public QObject, public QRLWindowController
{
public:
    // A null desktop selects QRLDesktop::standard(). Only the pointer is kept, so a desktop passed
    // in must outlive the controller.
    explicit QRLWelcomeWindowController(QRLDesktop *desktop = nullptr);
    ~QRLWelcomeWindowController() override;

    void show_window() override;
    void close() override;

    void show_welcome_view();
    void show_sign_in_view();
    void show_sign_up_view();
    void show_tour_part_one_view();
    void show_tour_part_two_view();
    void show_tour_part_three_view();
    // The tour's screen of that index (0: the first).
    void show_tour_page(int page);

    // True from the start, and false for good once close() has been called.
    bool closing_should_terminate_app() const { return m_closing_should_terminate_app; }
    QWidget *window() const { return m_window; }
    // The screen shown now.
    QWidget *content_view() const;
    QRLDesktop *desktop() const { return m_desktop; }

    QRLWelcomeViewController *welcome_view_controller() const { return m_welcome.get(); }
    QRLSignInViewController *sign_in_view_controller() const { return m_sign_in.get(); }
    QRLSignUpViewController *sign_up_view_controller() const { return m_sign_up.get(); }
    QRLTourPageViewController *tour_page_view_controller(int page) const;
    QRLTourPageViewController *tour_part_one_view_controller() const
    {
        return tour_page_view_controller(0);
    }
    QRLTourPageViewController *tour_part_two_view_controller() const
    {
        return tour_page_view_controller(1);
    }
    QRLTourPageViewController *tour_part_three_view_controller() const
    {
        return tour_page_view_controller(2);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Asks the controller for its view only when the screen is to be shown, so a view joins the
    // stack at its first showing.
    void show_view_of(QRLViewController *controller);
    void window_will_close();

    QRLDesktop *m_desktop;
    QPointer<QWidget> m_window;
    std::unique_ptr<Ui::WelcomeWindow> m_ui;
    bool m_closing_should_terminate_app = true;
    std::unique_ptr<QRLWelcomeViewController> m_welcome;
    std::unique_ptr<QRLSignInViewController> m_sign_in;
    std::unique_ptr<QRLSignUpViewController> m_sign_up;
    std::vector<std::unique_ptr<QRLTourPageViewController>> m_tour;
};
