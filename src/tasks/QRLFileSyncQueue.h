#pragma once

#include "QRLFileSyncRun.h"
#include "QRLFileSyncStatus.h"

#include <QList>
#include <atomic>

// Which run a sync task makes next, and when. One run at a time: a run asked for while one is
// going on or still ending follows it (once, however many asks came meanwhile). Runs of the
// user's choosing (deletions, restores, the first sync) and a probe are queued and come before a
// plain run, in the order queued. While the first sync waits for the user's choice nothing but
// a queued run starts. A retry due after a failed run is cancelled by any ask that comes first.
//
// The task asks request() on each ask and acts on the step; begin() when a run really starts;
// follows() when it ended. Main thread, except user_asked() (any thread).
class QRLFileSyncQueue
{
public:
    using Run = QRLFileSyncRun;
    using State = QRLFileSyncStatus::State;

    enum class Step {
        Start,  // a run may start now (begin() takes it)
        Follow, // a run is going on or ending: another follows it
        Hold,   // the first sync waits for the user's choice
        None,   // not monitoring: nothing runs
    };

    // A run is asked for, in the task's `state`, while a unison is running or not.
    Step request(State state, bool running);
    // The run that starts now: the first queued one, else a plain one.
    Run begin();
    // After a run ended: whether another follows it.
    bool follows() const { return m_once_more; }
    // Another run follows the current one (or the next ask, if none goes on).
    void follow() { m_once_more = true; }
    // Monitoring stopped: the queued runs and the follow-up go (choices are made again).
    void stop();

    // Runs of the user's choosing, or a probe: before any plain run.
    void queue_first(const Run &run) { m_runs.prepend(run); }
    void queue(const Run &run) { m_runs.append(run); }
    void queue(const QList<Run> &runs) { m_runs.append(runs); }
    bool has_queued() const { return !m_runs.isEmpty(); }

    // The first sync waits for the user's choice.
    bool choice_pending() const { return m_choice_pending; }
    void set_choice_pending(bool pending) { m_choice_pending = pending; }

    // A retry is due after the retry delay; take_retry() says whether it still is when the delay
    // ends, and forgets it.
    void schedule_retry() { m_retry = true; }
    void cancel_retry() { m_retry = false; }
    bool take_retry();

    // The user asked for a run (Sync Now): the next run to start is theirs. Any thread.
    void user_asked() { m_user_asked = true; }
    // The current run is one the user asked for.
    bool run_requested() const { return m_run_requested; }

private:
    QList<Run> m_runs;
    bool m_once_more = false;
    bool m_retry = false;
    bool m_choice_pending = false;
    std::atomic<bool> m_user_asked{false};
    bool m_run_requested = false;
};
