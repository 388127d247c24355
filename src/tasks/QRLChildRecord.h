#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <sys/types.h>

class QRLTaskManager;

// Where a running instance of the app writes down its ssh and unison children, so that the next
// instance can end them if this one dies without doing so (a crash, SIGKILL). One file per
// instance, "instance-<pid>" in the user's runtime folder: the instance's process id and start
// time, then one line per child (process id and start time). A start time is part of each
// identity so that a process id used again by another program never matches.
//
// Only the children of instances that are no longer running are ended: never those of the
// instance that runs now, nor those of an instance in another session of the same user.
//
// Main thread only.
class QRLChildRecord : public QObject
{
public:
    // Keeps the file up to date with the children of the manager's tasks; removes it when done.
    explicit QRLChildRecord(QRLTaskManager *manager, const QString &dir = default_dir());
    ~QRLChildRecord() override;

    QString path() const { return m_path; }
    // Rewrites the file now (also done at every change of the manager's task list).
    void write();

    // <runtime folder>/quarlo.
    static QString default_dir();
    // Ends (SIGKILL) the recorded children of every instance that is no longer running, as long
    // as they still run under one of `names` (as process name or argv[0]), and removes those
    // records. Returns how many processes were ended.
    static int end_children_of_dead_instances(const QStringList &names,
                                              const QString &dir = default_dir());
    // The process's start time (clock ticks after boot), or -1 when there is no such process.
    static qint64 start_time(pid_t pid);

private:
    QPointer<QRLTaskManager> m_manager;
    QString m_path;
};
