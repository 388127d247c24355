#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>

class QLabel;
class QMenu;
class QPushButton;

// The small window that stands in for the tray icon on a desktop without a system tray: the
// status icon and a button that opens the same menu.
class QRLStatusFallbackWindow : public QWidget
{
public:
    explicit QRLStatusFallbackWindow(QMenu *menu);

    void set_icon(const QIcon &icon);
    void open_menu();
    QPushButton *menu_button() const { return _button; }

private:
    QPointer<QMenu> _menu;
    QLabel *_icon_label;
    QPushButton *_button;
};
