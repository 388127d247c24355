#pragma once

#include <QtGlobal>
#include <atomic>
#include <functional>
#include <mutex>

class QRLFileSyncTask;

// What other threads (the watchers, the timer) hold to reach a sync task: shared with them and
// detached when the task goes, so that a late request is dropped instead of reaching freed
// memory. Any thread.
class QRLFileSyncLink
{
public:
    explicit QRLFileSyncLink(QRLFileSyncTask *task) : m_task(task) {}

    // The task goes: nothing reaches it from now on.
    void detach();
    // Runs `work` on the task's thread, if the task still exists then (a call queued before the
    // task went is dropped with it).
    void post(std::function<void(QRLFileSyncTask *)> work);
    // Asks for a run and returns the request's number.
    quint64 request();
    // The requests made so far.
    quint64 requests() const { return m_requests.load(); }

private:
    std::mutex m_mutex;
    QRLFileSyncTask *m_task = nullptr; // under m_mutex
    std::atomic<quint64> m_requests{0};
};
