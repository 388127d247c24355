#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QRLTask;
Q_MOC_INCLUDE("QRLTask.h")

// The registry of tasks whose child has been launched and has not ended yet; its job is to kill
// them all at once (at quit, sign-in and sign-out). Main thread only.
//
// The list holds guarded references: a task that is destroyed while listed (its destruction
// kills its child first) drops out of it.
class QRLTaskManager : public QObject
{
    Q_OBJECT
    // In order of addition; the same task may appear more than once.
    Q_PROPERTY(QList<QRLTask *> tasks READ tasks WRITE set_tasks NOTIFY tasks_changed)

public:
    explicit QRLTaskManager(QObject *parent = nullptr);

    QList<QRLTask *> tasks() const;
    void set_tasks(const QList<QRLTask *> &tasks);

    // Logs "adding task: <object>"; appends the object when it is a QRLTask, ignores it otherwise.
    void add(QObject *object);
    // Logs "removing task: <task>" and removes every occurrence of the task.
    void remove(QRLTask *task);
    // Kills every listed task, in list order (each kill removes its task from the list).
    void kill_all();

Q_SIGNALS:
    void tasks_changed();

private:
    void watch(QRLTask *task);
    void forget_destroyed();

    QList<QPointer<QRLTask>> m_tasks;
};
