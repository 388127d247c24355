#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QMenu;
class QMessageBox;
class QPushButton;

// The small window that stands in for the tray icon on a desktop without a system tray: the
// status icon, the app's status line and a button that opens the same menu. Closing it asks
// whether to quit, since without it the app would have no place on the screen.
class QRLStatusFallbackWindow : public QWidget
{
public:
    // quit: ends the app once the user has said so.
    explicit QRLStatusFallbackWindow(QMenu *menu, std::function<void()> quit = {});

    void set_icon(const QIcon &icon);
    // The status line ("Connected as demo").
    void set_status(const QString &text);
    QString status() const;
    void open_menu();
    QPushButton *menu_button() const { return m_button; }
    // The question asked on close while it is open.
    QMessageBox *quit_question() const;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QPointer<QMenu> m_menu;
    std::function<void()> m_quit;
    QLabel *m_icon_label;
    QLabel *m_status_label;
    QPushButton *m_button;
    QPointer<QMessageBox> m_question;
};
