#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class SignUpView;
}

// The sign-up screen's view: tells its controller each time it is put into the window.
class QRLSignUpView : public QWidget
{
    Q_OBJECT

public:
    explicit QRLSignUpView(QWidget *parent = nullptr);
    ~QRLSignUpView() override;

    Ui::SignUpView *ui() const { return m_ui.get(); }

Q_SIGNALS:
    void moved_to_window();

protected:
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<Ui::SignUpView> m_ui;
};
