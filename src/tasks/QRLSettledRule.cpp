/*
 * Restarts a single-shot timer on each request and runs the action when it expires, handing timer
 * calls over to the owner's thread.
 */
#include "QRLSettledRule.h"

#include <QThread>

QRLSettledRule::QRLSettledRule(std::function<void()> action, QObject *parent,
                               std::chrono::milliseconds settle)
    : QObject(parent), m_timer(this), m_action(std::move(action))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(settle);
    connect(&m_timer, &QTimer::timeout, this, [this] { m_action(); });
}

void QRLSettledRule::request()
{
    on_owner_thread([this] { m_timer.start(); });
}

void QRLSettledRule::cancel()
{
    on_owner_thread([this] { m_timer.stop(); });
}

void QRLSettledRule::on_owner_thread(std::function<void()> work)
{
    // A QTimer can only be started or stopped from its own thread; the queued call needs that
    // thread's event loop.
    if (QThread::currentThread() == thread())
        work();
    else
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}
