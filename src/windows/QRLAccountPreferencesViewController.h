#pragma once

#include "QRLViewController.h"

#include <memory>

namespace Ui {
class AccountPreferencesView;
}

// The "Account" pane: who is signed in (name and e-mail of the current user, kept up to date)
// and a "Sign Out" button.
class QRLAccountPreferencesViewController : public QRLViewController
{
public:
    explicit QRLAccountPreferencesViewController(QObject *parent = nullptr);
    ~QRLAccountPreferencesViewController() override;

    void did_click_sign_out_button();

    Ui::AccountPreferencesView *ui() const { return m_ui.get(); }

protected:
    QWidget *load_view() override;

private:
    std::unique_ptr<Ui::AccountPreferencesView> m_ui;
};
