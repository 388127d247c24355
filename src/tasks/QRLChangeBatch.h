#pragma once

#include <algorithm>
#include <chrono>

// When a batch of file changes is reported. A batch goes out once the changes have paused for
// `settle`, or `latency` after its first change while they go on, and never sooner than
// `latency` after the batch before it. So a lone save after a quiet spell is reported after
// `settle` (an editor's write, rename and chmod of one save land in one batch), while a burst
// (a checkout, a build) is reported at most once per `latency`.
//
// A plain value: the watchers keep one each on the thread that reads their events.
class QRLChangeBatch
{
public:
    using Clock = std::chrono::steady_clock;

    QRLChangeBatch(Clock::duration latency, Clock::duration settle)
        : m_latency(latency), m_settle(settle)
    {}

    void note_change(Clock::time_point now)
    {
        if (!m_pending)
            m_first = now;
        m_pending = true;
        m_last = now;
    }

    bool pending() const { return m_pending; }

    // When the pending batch is to be reported (meaningful while pending()).
    Clock::time_point due() const
    {
        const Clock::time_point ready = std::min(m_first + m_latency, m_last + m_settle);
        return m_reported ? std::max(ready, m_last_report + m_latency) : ready;
    }

    // True, and the batch is over, when the pending batch is due at `now`.
    bool take_due(Clock::time_point now)
    {
        if (!m_pending || now < due())
            return false;
        m_pending = false;
        m_reported = true;
        m_last_report = now;
        return true;
    }

    // Forgets the pending batch (the watch ended).
    void clear() { m_pending = false; }

private:
    Clock::duration m_latency;
    Clock::duration m_settle;
    bool m_pending = false;
    bool m_reported = false;
    Clock::time_point m_first;
    Clock::time_point m_last;
    Clock::time_point m_last_report;
};
