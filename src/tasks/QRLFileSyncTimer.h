#pragma once

#include <chrono>
#include <functional>
#include <memory>

// A repeating timer on a thread of its own: calls `fire` (on that thread) every `interval`,
// the first time one interval after start(). stop() returns at once and the thread ends right
// after, also when the stop comes before the thread has begun waiting; a `fire` already running
// finishes first. Destroying the object stops it.
class QRLFileSyncTimer
{
public:
    QRLFileSyncTimer(std::chrono::milliseconds interval, std::function<void()> fire);
    ~QRLFileSyncTimer();
    QRLFileSyncTimer(const QRLFileSyncTimer &) = delete;
    QRLFileSyncTimer &operator=(const QRLFileSyncTimer &) = delete;

    void start();
    void stop();

    static constexpr const char *THREAD_NAME = "qrl-synctimer";

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    bool m_started = false;
};
