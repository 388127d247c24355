#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>

// The listener of a QRLChildProcess. Every event runs on the main thread, one at a time, in the
// order the child produced it; child_process_did_terminate is always the last one. A delegate
// overrides only the events it cares about: the others do nothing.
//
// A delegate that is destroyed is forgotten by every child process it listens to, so queued
// events never reach freed memory.
class QRLChildProcessDelegate
{
public:
    QRLChildProcessDelegate() : m_alive(std::make_shared<char>(0)) {}
    QRLChildProcessDelegate(const QRLChildProcessDelegate &) : QRLChildProcessDelegate() {}
    QRLChildProcessDelegate &operator=(const QRLChildProcessDelegate &) { return *this; }
    virtual ~QRLChildProcessDelegate() = default;

    // The child was started; pid is its process identifier.
    virtual void child_process_did_launch(qint64 pid) { Q_UNUSED(pid); }
    // One chunk of output as one read returned it (several lines, part of a line, ...).
    virtual void child_process_did_write_to_stdout(const QString &text) { Q_UNUSED(text); }
    virtual void child_process_did_write_to_stderr(const QString &text) { Q_UNUSED(text); }
    // The child has exited and both output streams have ended. See QRLChildProcess for the
    // meaning of status.
    virtual void child_process_did_terminate(int status) { Q_UNUSED(status); }

private:
    friend class QRLChildProcess;
    // Expires with the delegate; the child processes hold weak references to it.
    std::shared_ptr<char> m_alive;
};
