#pragma once

#include "QRLViewController.h"

#include <QPointer>
#include <QTimer>
#include <chrono>

class QRLWelcomeWindowController;

// The sign-up screen: accounts are made on the website, which opens in the browser 2 s after
// the screen is shown (unless the user goes back first), and again on request.
class QRLSignUpViewController : public QRLViewController
{
public:
    static constexpr std::chrono::milliseconds OPEN_DELAY{2000};

    explicit QRLSignUpViewController(QRLWelcomeWindowController *window_controller);

    void schedule_to_open_web_page();
    void open_web_page();
    void did_click_go_back_button();
    void did_click_reopen_page_button();

    // The pending timer that will open the page, or nullptr.
    QTimer *timer() const { return m_timer; }

protected:
    QWidget *load_view() override;

private:
    QRLWelcomeWindowController *m_window_controller;
    QPointer<QTimer> m_timer;
};
