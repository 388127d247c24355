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
    QPushButton *menu_button() const { return _button; }
    // The question asked on close while it is open.
    QMessageBox *quit_question() const;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QPointer<QMenu> _menu;
    std::function<void()> _quit;
    QLabel *_icon_label;
    QLabel *_status_label;
    QPushButton *_button;
    QPointer<QMessageBox> _question;
};
