#pragma once

#include <QString>
#include <chrono>
#include <functional>

// Process-wide helpers every subsystem uses.

// Opens a URL with the desktop's handler for its scheme. Returns the desktop's answer.
bool open_url(const QString &url);
// Runs fn on the global thread pool and returns at once.
void concurrent_queue(std::function<void()> fn);
// Runs fn on the main thread soon (from any thread; never synchronously).
void run_on_main(std::function<void()> fn);
// Runs fn on the main thread after the delay (from any thread).
void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn);
bool is_main_thread();
