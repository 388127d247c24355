#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QMenu;
class QSystemTrayIcon;
class QRLStatusFallbackWindow;

// The app's place on the desktop: an icon in the system tray with one menu that either mouse
// button opens. A desktop without a system tray gets a small window with the same menu instead
// (said once per run, in the log and as a notification), so the app is never invisible.
class QRLStatusItem : public QObject
{
public:
    // use_tray: whether the desktop has a system tray (QSystemTrayIcon::isSystemTrayAvailable()).
    QRLStatusItem(QMenu *menu, bool use_tray);
    ~QRLStatusItem() override;

    void set_image(const QString &name);
    void set_alternate_image(const QString &name);
    void set_tool_tip(const QString &text);

    // The image shown now: the alternate one while the menu is open.
    QString shown_image() const;
    QString tool_tip() const { return _tool_tip; }
    bool is_in_tray() const { return _tray != nullptr; }
    QSystemTrayIcon *tray_icon() const { return _tray; }
    QRLStatusFallbackWindow *fallback_window() const;

    // Opens the menu below the icon (or the fallback window's button).
    void open_menu();

private:
    void update_image();

    QPointer<QMenu> _menu;
    QSystemTrayIcon *_tray = nullptr;
    QPointer<QRLStatusFallbackWindow> _fallback;
    QString _image;
    QString _alternate_image;
    QString _tool_tip;
    bool _menu_open = false;
};
