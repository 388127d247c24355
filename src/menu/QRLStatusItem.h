#pragma once

#include "QRLTrayProbe.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>

class QMenu;
class QSystemTrayIcon;
class QRLStatusFallbackWindow;

// The app's place on the desktop: an icon in the system tray with one menu that either mouse
// button opens. While the desktop has no system tray a small window with the same menu stands
// in (said once per run, in the log and as a notification), so the app is never invisible. The
// tray is followed while the app runs: the icon moves into a tray that appears and back to the
// window when the tray goes away. Closing the window asks whether to quit.
//
// At login the app and the panel start together, so the first look finds no tray yet. For
// tray_wait the item waits: an icon is made at once for a StatusNotifierItem host, but for an
// XEmbed tray alone only once the wait is over, since a panel often offers both and registers
// its watcher a moment later, and an XEmbed icon cannot move over afterwards (Qt chooses the
// kind of its tray icons once per process, when the first is made). The window, and the word
// that there is no tray, come only when no tray came within the wait.
class QRLStatusItem : public QObject
{
public:
    using Trays = QRLTrayProbe::Trays;
    // Which trays the desktop has now.
    using TrayProbe = std::function<Trays()>;
    static constexpr std::chrono::milliseconds TRAY_CHECK{2000};
    // How often the trays are looked at while waiting for one.
    static constexpr std::chrono::milliseconds TRAY_WAIT_CHECK{200};
    // How long a start waits for a tray before it settles for what there is.
    static constexpr std::chrono::milliseconds TRAY_WAIT{5000};

    // trays: asked at once and every TRAY_CHECK (TRAY_WAIT_CHECK while waiting). quit: ends the
    // app (the window's close asks first).
    QRLStatusItem(QMenu *menu, TrayProbe trays, std::function<void()> quit = {},
                  std::chrono::milliseconds tray_wait = std::chrono::milliseconds::zero());
    ~QRLStatusItem() override;

    void set_image(const QString &name);
    void set_alternate_image(const QString &name);
    void set_tool_tip(const QString &text);

    // The image shown now: the alternate one while the menu is open.
    QString shown_image() const;
    QString tool_tip() const { return m_tool_tip; }
    bool is_in_tray() const { return m_tray != nullptr; }
    QSystemTrayIcon *tray_icon() const { return m_tray; }
    QRLStatusFallbackWindow *fallback_window() const;

    // Opens the menu below the icon (or the fallback window's button).
    void open_menu();
    // Without a click: the menu at the tray icon, or the fallback window raised.
    void bring_to_front();
    // A message in the tray icon's balloon; false when there is no tray icon to show it.
    bool show_message(const QString &title, const QString &body, bool error);
    // Looks at the tray now (also done on a timer).
    void follow_tray();

private:
    void update_image();
    void popup_menu_at(QPoint at);
    void make_tray_icon();
    void make_fallback_window();

    QPointer<QMenu> m_menu;
    TrayProbe m_trays;
    std::function<void()> m_quit;
    QTimer m_tray_timer;
    QTimer m_wait_timer; // running while the start waits for a tray
    QSystemTrayIcon *m_tray = nullptr;
    QPointer<QRLStatusFallbackWindow> m_fallback;
    QString m_image;
    QString m_alternate_image;
    QString m_tool_tip;
    bool m_menu_open = false;
};
