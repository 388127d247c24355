/*
 * Keeps the first tour screen's form and its route to the other screens; ui() is null until view()
 * has run load_view().
 */
#pragma once

#include "QRLViewController.h"

#include <memory>

namespace Ui {
class TourPartOneView;
}
class QRLWelcomeWindowController;

// Tour, first screen: the tray menu.
class QRLTourPartOneViewController : public QRLViewController
{
public:
    explicit QRLTourPartOneViewController(QRLWelcomeWindowController *window_controller);
    ~QRLTourPartOneViewController() override;

    void did_click_continue_button();
    void did_click_skip_tour_button();

    Ui::TourPartOneView *ui() const { return m_ui.get(); }

protected:
    QWidget *load_view() override;

private:
    // Not deleted here; Continue uses it unchecked, so it must outlive the screen.
    QRLWelcomeWindowController *m_window_controller;
    std::unique_ptr<Ui::TourPartOneView> m_ui;
};
