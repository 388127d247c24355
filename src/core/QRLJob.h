#pragma once

#include <QMutex>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

// A named piece of background work, run on the global thread pool and retried by the job manager
// until it completes or is cancelled. Jobs are shared: create them with std::make_shared (an
// attempt keeps its job alive while it runs).
//
// States: waiting (no flag) -> running -> completed, or failed (retried by the next
// QRLJobManager::process_jobs); cancelled may be set in any state and stops further attempts,
// but never interrupts a running task.
class QRLJob : public std::enable_shared_from_this<QRLJob>
{
public:
    static inline const QString CompletionNotification =
        QStringLiteral("QRLJobCompletionNotification");

    // Throws std::invalid_argument("block is missing") without a task.
    QRLJob(std::optional<QString> name, std::function<void()> task);
    virtual ~QRLJob();
    QRLJob(const QRLJob &) = delete;
    QRLJob &operator=(const QRLJob &) = delete;

    // Schedules one attempt on the global thread pool and returns at once. The attempt does
    // nothing when the job is cancelled, completed or already running, so a job never runs its
    // task twice at the same time. Returns false (and schedules nothing) when the job is not
    // held by a std::shared_ptr.
    bool perform();
    // Marks the job cancelled ("cancel!"); a running task goes on to its end. Returns true.
    bool cancel();

    const std::optional<QString> &name() const { return m_name; }
    const std::function<void()> &task() const { return m_task; }
    bool cancelled() const;
    bool running() const;
    bool completed() const;
    bool failed() const;
    // The exception of the last failed attempt, or null.
    std::exception_ptr last_error() const;
    // Its message ("what()"), or a null QString.
    QString last_error_message() const;

    // "QRLJob(0x...)": class name and identity, for log lines.
    QString description() const;

    // Runs fn on the global thread pool.
    static void async(std::function<void()> fn);

protected:
    // Announces the completion through QRLJobNotifications, on the thread that ran the task.
    virtual void on_complete();

private:
    void attempt();

    const std::optional<QString> m_name;
    const std::function<void()> m_task;
    mutable QMutex m_mutex; // guards the flags and the last error
    bool m_cancelled = false;
    bool m_running = false;
    bool m_completed = false;
    bool m_failed = false;
    std::exception_ptr m_last_error;
    QString m_last_error_message;
};
