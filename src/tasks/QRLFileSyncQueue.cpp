#include "QRLFileSyncQueue.h"

QRLFileSyncQueue::Step QRLFileSyncQueue::request(State state, bool running)
{
    m_retry = false;
    switch (state) {
    case State::Idle:
        return Step::None;
    case State::Syncing:
        m_once_more = true;
        return Step::Follow;
    case State::Monitoring:
    case State::Error:
    case State::Waiting:
        break;
    }
    if (running) {
        // The run of an earlier ask is still ending (it printed an error and goes on, or
        // monitoring was switched off and on again): this one follows it.
        m_once_more = true;
        return Step::Follow;
    }
    if (m_choice_pending && m_runs.isEmpty())
        return Step::Hold;
    return Step::Start;
}

QRLFileSyncQueue::Run QRLFileSyncQueue::begin()
{
    m_once_more = false;
    m_run_requested = m_user_asked.exchange(false);
    return m_runs.isEmpty() ? Run() : m_runs.takeFirst();
}

void QRLFileSyncQueue::stop()
{
    m_once_more = false;
    m_runs.clear();
}

bool QRLFileSyncQueue::take_retry()
{
    const bool due = m_retry;
    m_retry = false;
    return due;
}
