#pragma once

#include "QRLJob.h"

#include <QList>
#include <QMutex>
#include <memory>
#include <optional>

// The list of current jobs. A job starts when it is added; process_jobs (the application
// controller's job thread, every JOB_PROCESSING_INTERVAL) drops finished jobs and starts again
// those that have not succeeded. A name that is pending (not cancelled, not yet dropped) refuses
// a second job with that name unless duplicates are allowed; unnamed jobs never clash.
//
// Every operation may be called from any thread. Lock order: the manager's mutex before a job's.
class QRLJobManager
{
public:
    QRLJobManager();
    ~QRLJobManager();
    QRLJobManager(const QRLJobManager &) = delete;
    QRLJobManager &operator=(const QRLJobManager &) = delete;

    // A snapshot of the list, in order of addition.
    QList<std::shared_ptr<QRLJob>> jobs() const;
    // Every job with that name, in list order. Takes no lock: callers hold the manager's mutex
    // (or own the manager alone).
    QList<std::shared_ptr<QRLJob>> find(const std::optional<QString> &name) const;

    // Adds and starts the job unless it is a duplicate. Returns what the job's perform returned
    // (true: an attempt was scheduled), or none (std::nullopt) when the job was refused: neither
    // stored nor run.
    std::optional<bool> add(std::shared_ptr<QRLJob> job, bool allow_dupe = false);
    // A new QRLJob with the name and task, passed to add. Throws std::invalid_argument without a
    // task, like QRLJob.
    std::optional<bool> add_new(std::optional<QString> name, bool allow_dupe,
                                std::function<void()> task);

    // Cancels the first job with that name, if any; later ones are not touched.
    void cancel(const QString &name);
    // Cancels every job; they leave the list at the next process_jobs.
    void cancel_all();
    // One maintenance pass: drop jobs that are completed or cancelled and not running, then
    // perform the others in list order.
    void process_jobs();

private:
    mutable QMutex m_mutex;
    QList<std::shared_ptr<QRLJob>> m_jobs;
};
