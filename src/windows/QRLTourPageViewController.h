#pragma once

#include "QRLViewController.h"

#include <memory>

namespace Ui {
class TourPageView;
}
class QRLWelcomeWindowController;

// One screen of the tour: a title, a picture and a paragraph, with Go Back (but on the first
// screen), Skip Tour and Continue (but on the last, which has Finish). Skip Tour and Finish
// close the welcome window. The screens, in order: the tray menu, port forwarding, the
// synchronised folder.
class QRLTourPageViewController : public QRLViewController
{
    Q_OBJECT

public:
    static constexpr int PAGE_COUNT = 3;

    // page: 0 to PAGE_COUNT - 1.
    QRLTourPageViewController(QRLWelcomeWindowController *window_controller, int page);
    ~QRLTourPageViewController() override;

    int page() const { return m_page; }
    bool is_last() const { return m_page == PAGE_COUNT - 1; }

    void did_click_go_back_button();
    void did_click_continue_button();
    void did_click_skip_tour_button();
    void did_click_finish_button();

    Ui::TourPageView *ui() const { return m_ui.get(); }

protected:
    QWidget *load_view() override;

private:
    QRLWelcomeWindowController *m_window_controller;
    int m_page;
    std::unique_ptr<Ui::TourPageView> m_ui;
};
