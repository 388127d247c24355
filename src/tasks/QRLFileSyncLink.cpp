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
    std::lock_guard<std::mutex> lock(m_mutex);
    if (QRLFileSyncTask *target = m_task)
        QMetaObject::invokeMethod(
            target, [target, work = std::move(work)] { work(target); }, Qt::QueuedConnection);
}

quint64 QRLFileSyncLink::request(const QRLSyncScope &scope)
{
    qrl_log("do sync!");
    quint64 ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.add(scope);
        ticket = ++m_requests;
    }
    post([](QRLFileSyncTask *target) { target->run_next(); });
    return ticket;
}

void QRLFileSyncLink::add_pending(const QRLSyncScope &scope)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.add(scope);
}

QRLSyncScope QRLFileSyncLink::take_pending(quint64 &covers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    covers = m_requests.load();
    return m_pending.take();
}
