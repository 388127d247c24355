#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class SignInView;
}
class QLineEdit;

// The sign-in screen's view: typing goes to the user-name field whenever the screen is shown.
class QRLSignInView : public QWidget
{
public:
    explicit QRLSignInView(QWidget *parent = nullptr);
    ~QRLSignInView() override;

    Ui::SignInView *ui() const { return m_ui.get(); }
    QLineEdit *username_field() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<Ui::SignInView> m_ui;
};
