#pragma once

#include "QRLChildProcess.h"
#include "QRLChildProcessDelegate.h"

#include <QObject>
#include <QString>
#include <memory>

// Background work run as a sequence of child processes, one at a time. A subclass supplies the
// child (initialize_child_process) and may extend start, stop, kill, restart and the child's
// events, running the base behaviour where it needs it. The task is its child's delegate and
// keeps the process-wide task manager informed of which tasks have a live child.
//
// Main thread only. Destroying a task kills its live child; a subclass that extends kill()
// calls its own kill() in its destructor too, since a base destructor only runs the base one.
class QRLTask : public QObject, public QRLChildProcessDelegate
{
    Q_OBJECT
    // The current child, or none; replaced by every start, dropped by kill and by the child's end.
    Q_PROPERTY(QRLChildProcess *child_process READ child_process NOTIFY child_process_changed)

public:
    explicit QRLTask(QObject *parent = nullptr);
    ~QRLTask() override;

    QRLChildProcess *child_process() const { return m_child_process.get(); }

    // Starts a new child. A previous child is dropped without a signal: callers do not start
    // over a live child.
    virtual void start();
    // Asks the current child to terminate (SIGTERM); it stays the child until it reports its end.
    virtual void stop();
    // Forgets the current child, so none of its queued events reaches the task, and kills it.
    virtual void kill();
    // kill() when there is a child, then start().
    virtual void restart();

    void child_process_did_launch(qint64 pid) override;
    void child_process_did_write_to_stdout(const QString &text) override;
    void child_process_did_write_to_stderr(const QString &text) override;
    void child_process_did_terminate(int status) override;

Q_SIGNALS:
    void child_process_changed();

protected:
    // A new, not yet launched child process for the next start. Every subclass provides it.
    virtual std::unique_ptr<QRLChildProcess> initialize_child_process() = 0;

private:
    void set_child_process(std::unique_ptr<QRLChildProcess> child);

    std::unique_ptr<QRLChildProcess> m_child_process;
};

// An object's text form in log lines: its class name, a space and its default description,
// e.g. "QRLSSHTunnelTask QRLSSHTunnelTask(0x55d0c2a4e1f0)".
QString qrl_object_text(const QObject *object);
