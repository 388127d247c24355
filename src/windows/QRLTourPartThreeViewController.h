/*
 * Keeps the last tour screen's form and its way back to the second screen; ui() is null until
 * view() has run load_view().
 */
#pragma once

#include "QRLViewController.h"

#include <memory>

namespace Ui {
class TourPartThreeView;
}
class QRLWelcomeWindowController;

// Tour, last screen: the synchronised folder.
class QRLTourPartThreeViewController : public QRLViewController
{
public:
    explicit QRLTourPartThreeViewController(QRLWelcomeWindowController *window_controller);
    ~QRLTourPartThreeViewController() override;

    void did_click_go_back_button();
    void did_click_finish_button();

    Ui::TourPartThreeView *ui() const { return m_ui.get(); }

protected:
    QWidget *load_view() override;

private:
    // Not deleted here; Go Back uses it unchecked, so it must outlive the screen.
    QRLWelcomeWindowController *m_window_controller;
    std::unique_ptr<Ui::TourPartThreeView> m_ui;
};
