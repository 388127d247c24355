#include "QRLWindows.h"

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
        loaded = true;
        did_load();
    }
    bring_to_front(window);
}

} // namespace QRLWindows
