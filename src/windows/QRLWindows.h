#pragma once

#include <functional>

class QWidget;

// What every window controller does to show its window.
namespace QRLWindows {
// Shows the window in front of the others and makes it the active one.
void bring_to_front(QWidget *window);
// Sizes the window to its content and puts it in the middle of the primary screen's free area.
void centre_on_screen(QWidget *window);
// Loads the window the first time (did_load, once: `loaded` records it), then brings it to the
// front. Nothing while there is no window.
void show_loaded_once(QWidget *window, bool &loaded, const std::function<void()> &did_load);
} // namespace QRLWindows
