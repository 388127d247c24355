#pragma once

#include "QRLSyncScope.h"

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
    // Asks for a run over `scope` and returns the request's number.
    quint64 request(const QRLSyncScope &scope = QRLSyncScope::everything());
    // The requests made so far.
    quint64 requests() const { return m_requests.load(); }
    // Adds to what the next plain run looks at without asking for one (a retry, or a run
    // already asked for, will).
    void add_pending(const QRLSyncScope &scope);
    // What the next plain run looks at (what the requests asked for since the last), and the
    // requests made so far, which it answers.
    QRLSyncScope take_pending(quint64 &covers);

private:
    std::mutex m_mutex;
    QRLFileSyncTask *m_task = nullptr; // under m_mutex
    std::atomic<quint64> m_requests{0};
    QRLSyncScope m_pending; // under m_mutex
};
