/*
 * Keeps the list of jobs that may still need attempts and decides which new ones may join it.
 * add() and process_jobs() call perform() with the list locked, but that only queues work, so the
 * tasks run without this lock. Repeated process_jobs() passes are what retry failed jobs.
 */
#include "QRLJobManager.h"

#include <QMutexLocker>

QRLJobManager::QRLJobManager() = default;
QRLJobManager::~QRLJobManager() = default;

QList<std::shared_ptr<QRLJob>> QRLJobManager::jobs() const
{
    QMutexLocker lock(&m_mutex);
    return m_jobs;
}

QList<std::shared_ptr<QRLJob>> QRLJobManager::find(const std::optional<QString> &name) const
{
    QList<std::shared_ptr<QRLJob>> found;
    for (const auto &job : m_jobs)
        if (job->name() == name)
            found.append(job);
    return found;
}

std::optional<bool> QRLJobManager::add(std::shared_ptr<QRLJob> job, bool allow_dupe)
{
    if (!job)
        return std::nullopt;
    QMutexLocker lock(&m_mutex);
    bool accepted = allow_dupe || !job->name();
    if (!accepted) {
        accepted = true;
        // Only cancelled namesakes let the newcomer in; a completed one that is still listed
        // refuses it. find() takes no lock, since m_mutex is already held here.
        for (const auto &other : find(job->name()))
            accepted = accepted && other->cancelled();
    }
    if (!accepted)
        return std::nullopt;
    m_jobs.append(job);
    return job->perform();
}

std::optional<bool> QRLJobManager::add_new(std::optional<QString> name, bool allow_dupe,
                                           std::function<void()> task)
{
    return add(std::make_shared<QRLJob>(std::move(name), std::move(task)), allow_dupe);
}

void QRLJobManager::cancel(const QString &name)
{
    QMutexLocker lock(&m_mutex);
    for (const auto &job : std::as_const(m_jobs)) {
        if (job->name() == name) {
            job->cancel();
            return;
        }
    }
}

void QRLJobManager::cancel_all()
{
    QMutexLocker lock(&m_mutex);
    for (const auto &job : std::as_const(m_jobs))
        job->cancel();
}

void QRLJobManager::process_jobs()
{
    QMutexLocker lock(&m_mutex);
    if (m_jobs.isEmpty())
        return;
    m_jobs.removeIf([](const std::shared_ptr<QRLJob> &job) {
        return !job->running() && (job->completed() || job->cancelled());
    });
    // Running jobs are performed too: attempt() returns at once if the task is still going.
    for (const auto &job : std::as_const(m_jobs))
        job->perform();
}
