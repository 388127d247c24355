/*
 * Keeps the middle tour screen's form and its route to both neighbouring screens; ui() is null
 * until view() has run load_view().
 */
#pragma once

#include "QRLViewController.h"

#include <memory>

namespace Ui {
class TourPartTwoView;
}
class QRLWelcomeWindowController;

// Tour, second screen: port forwarding.
class QRLTourPartTwoViewController : public QRLViewController
{
public:
    explicit QRLTourPartTwoViewController(QRLWelcomeWindowController *window_controller);
    ~QRLTourPartTwoViewController() override;

    void did_click_go_back_button();
    void did_click_continue_button();
    void did_click_skip_tour_button();

    Ui::TourPartTwoView *ui() const { return m_ui.get(); }

protected:
    QWidget *load_view() override;

private:
    // Not deleted here; both navigation handlers use it unchecked, so it must outlive the screen.
    QRLWelcomeWindowController *m_window_controller;
    std::unique_ptr<Ui::TourPartTwoView> m_ui;
};
