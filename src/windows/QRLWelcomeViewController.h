/*
 * Declares the view controller of the account question, whose answer is a notifying bool property
 * that picks the next screen.
 */
#pragma once

#include "QRLViewController.h"

#include <memory>

namespace Ui {
class WelcomeView;
}
class QRLWelcomeWindowController;

// The first screen: asks whether the user already has an account, then goes on to sign-in or
// sign-up.
class QRLWelcomeViewController : public QRLViewController
{
    Q_OBJECT
    Q_PROPERTY(bool user_has_account READ user_has_account WRITE set_user_has_account NOTIFY
                   user_has_account_changed)

public:
    explicit QRLWelcomeViewController(QRLWelcomeWindowController *window_controller);
    // Defined in the source file, where Ui::WelcomeView is complete, as the unique_ptr needs for
    // deleting it.
    ~QRLWelcomeViewController() override;

    bool user_has_account() const { return m_user_has_account; }
    void set_user_has_account(bool value);

    void did_click_continue_button();

    Ui::WelcomeView *ui() const { return m_ui.get(); }

Q_SIGNALS:
    void user_has_account_changed();

protected:
    QWidget *load_view() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Not owned; it is used at each Continue click, so it must outlive this object.
    QRLWelcomeWindowController *m_window_controller;
    // Null until load_view creates it, and so is the result of ui().
    std::unique_ptr<Ui::WelcomeView> m_ui;
    bool m_user_has_account = false;
};
