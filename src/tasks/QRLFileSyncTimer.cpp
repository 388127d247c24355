#include "QRLFileSyncTimer.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

struct QRLFileSyncTimer::Shared
{
    std::chrono::milliseconds interval;
    std::function<void()> fire;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false; // under mutex
};

QRLFileSyncTimer::QRLFileSyncTimer(std::chrono::milliseconds interval, std::function<void()> fire)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->interval = interval;
    m_shared->fire = std::move(fire);
}

QRLFileSyncTimer::~QRLFileSyncTimer()
{
    stop();
}

void QRLFileSyncTimer::start()
{
    if (m_started)
        return;
    m_started = true;
    std::thread([shared = m_shared] {
        ::pthread_setname_np(::pthread_self(), THREAD_NAME);
        std::unique_lock<std::mutex> lock(shared->mutex);
        // The stop flag is looked at before every wait, so a stop that came before this thread
        // got here ends it at once.
        while (!shared->wake.wait_for(lock, shared->interval, [&] { return shared->stopped; })) {
            lock.unlock();
            shared->fire();
            lock.lock();
        }
    }).detach();
}

void QRLFileSyncTimer::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopped = true;
    }
    m_shared->wake.notify_all();
}
