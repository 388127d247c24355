/*
 * Holds an ordered list of guarded task pointers and calls kill on the listed tasks on request.
 * Whatever enters the list is also watched for destruction, so a dead entry is pruned and
 * listeners hear of the change without the owner calling remove.
 */
#include "QRLTaskManager.h"

#include "QRLLog.h"
#include "QRLTask.h"

QRLTaskManager::QRLTaskManager(QObject *parent) : QObject(parent) {}

QList<QRLTask *> QRLTaskManager::tasks() const
{
    // Null guards are skipped, so callers get only live tasks and may get fewer than m_tasks
    // holds.
    QList<QRLTask *> result;
    result.reserve(m_tasks.size());
    for (const QPointer<QRLTask> &task : m_tasks)
        if (task)
            result.append(task.data());
    return result;
}

void QRLTaskManager::set_tasks(const QList<QRLTask *> &tasks)
{
    m_tasks.clear();
    for (QRLTask *task : tasks) {
        if (!task)
            continue;
        watch(task);
        m_tasks.append(task);
    }
    Q_EMIT tasks_changed();
}

void QRLTaskManager::add(QObject *object)
{
    qrl_log(QStringLiteral("adding task: ") + qrl_object_text(object));
    auto *task = qobject_cast<QRLTask *>(object);
    if (!task)
        return;
    watch(task);
    m_tasks.append(task);
    Q_EMIT tasks_changed();
}

void QRLTaskManager::remove(QRLTask *task)
{
    qrl_log(QStringLiteral("removing task: ") + qrl_object_text(task));
    m_tasks.removeIf([task](const QPointer<QRLTask> &listed) { return listed == task; });
    Q_EMIT tasks_changed();
}

void QRLTaskManager::kill_all()
{
    // A kill may take its task out of m_tasks, so the loop walks a copy that stays unchanged.
    const QList<QPointer<QRLTask>> copy = m_tasks;
    for (const QPointer<QRLTask> &task : copy)
        if (task) // an earlier kill may have destroyed it
            task->kill();
}

void QRLTaskManager::watch(QRLTask *task)
{
    // A task listed twice is still connected once, so its destruction triggers one pruning pass.
    connect(task, &QObject::destroyed, this, &QRLTaskManager::forget_destroyed,
            Qt::UniqueConnection);
}

// The connection outlives remove(), so a task destroyed after removal finds nothing to prune and
// no signal is sent.
void QRLTaskManager::forget_destroyed()
{
    // The QPointer of the destroyed task is already null.
    if (m_tasks.removeIf([](const QPointer<QRLTask> &listed) { return listed.isNull(); }) > 0)
        Q_EMIT tasks_changed();
}
