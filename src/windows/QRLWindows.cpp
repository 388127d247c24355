/*
 * Shows windows in front, loads them on first use and centres them on the primary screen.
 */
#include "QRLWindows.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace QRLWindows {

void bring_to_front(QWidget *window)
{
    window->show();
    window->raise();
    window->activateWindow();
}

void show_loaded_once(QWidget *window, bool &loaded, const std::function<void()> &did_load)
{
    if (!window)
        return;
    if (!loaded) {
        // Set before the callback runs, so a did_load that shows the window again does not load it
        // twice.
        loaded = true;
        did_load();
    }
    bring_to_front(window);
}

void centre_on_screen(QWidget *window)
{
    window->adjustSize();
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    QRect frame = window->frameGeometry();
    // A frame 1200 wide centred on an area 1000 wide from 0 starts near -100; qMax below moves it
    // to 0.
    frame.moveCenter(area.center());
    // The title bar stays reachable on a screen smaller than the window.
    window->move(qMax(area.left(), frame.left()), qMax(area.top(), frame.top()));
}

} // namespace QRLWindows
