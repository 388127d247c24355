/*
 * Queues calls to a sync task on the task's own thread and drops them once detach() has cleared
 * the pointer; request() returns a new ticket either way.
 */
#include "QRLFileSyncLink.h"

#include "QRLFileSyncTask.h"
#include "QRLLog.h"

void QRLFileSyncLink::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_task = nullptr;
}

void QRLFileSyncLink::post(std::function<void(QRLFileSyncTask *)> work)
{
    // Held until the call is queued, so that detach() cannot finish between the null check and
    // invokeMethod().
    std::lock_guard<std::mutex> lock(m_mutex);
    if (QRLFileSyncTask *target = m_task)
        QMetaObject::invokeMethod(
            target, [target, work = std::move(work)] { work(target); }, Qt::QueuedConnection);
}

quint64 QRLFileSyncLink::request()
{
    qrl_log("do sync!");
    const quint64 ticket = ++m_requests;
    post([](QRLFileSyncTask *target) { target->start(); });
    return ticket;
}
