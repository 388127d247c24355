#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

// The start side of a box's run rule, taken once the rule's inputs have settled. A flood of
// state changes (a box announced running, stopped, running... thousands of times a second) must
// not start a child process for every intermediate state: request() (re)starts a short quiet
// period, and only when it passes without a further request does the action run, once, on the
// owner's thread. Stopping is never deferred: cancel() drops a pending start at once, and the
// caller stops what runs.
//
// request() and cancel() may be called from any thread; they keep their order.
class QRLSettledRule : public QObject
{
    Q_OBJECT

public:
    // How long the inputs must stay still before the start runs.
    static constexpr std::chrono::milliseconds SETTLE{100};

    QRLSettledRule(std::function<void()> action, QObject *parent,
                   std::chrono::milliseconds settle = SETTLE);

    void request();
    void cancel();
    bool pending() const { return m_timer.isActive(); }

private:
    void on_owner_thread(std::function<void()> work);

    QTimer m_timer;
    std::function<void()> m_action;
};
