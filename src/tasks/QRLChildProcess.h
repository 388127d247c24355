#pragma once

#include "QRLChildProcessDelegate.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

// Runs one external executable (never through a shell) with its standard input, output and error
// on three pipes, and turns its life into delegate events on the main thread: launched, each
// chunk of standard output or standard error, and terminated, strictly last, once the child has
// exited AND both output pipes have reached end of file (a grandchild that keeps a pipe open
// delays it).
//
// One reader thread per child polls both output pipes until end of file and then reaps the child,
// so output is always drained (a child writing megabytes never blocks) and no zombie remains.
// The child inherits the application's environment (plus set_environment's entries) and working
// directory, and no descriptor other than its three pipes.
//
// Output is decoded as UTF-8: a character split across two reads is carried over to the next
// chunk, invalid bytes become U+FFFD, and a chunk that decodes to nothing is not delivered.
//
// Termination status:
//   - the exit code when the child exited normally;
//   - SIGNAL_STATUS_BASE + the signal number when a signal ended it (137 for SIGKILL);
//   - LAUNCH_FAILED_STATUS (127, as a shell reports a command it cannot run) when the executable
//     could not be started; then no launch event comes, only the terminated event.
//
// Create and use on the main thread. An object is launched at most once.
class QRLChildProcess : public QObject
{
    Q_OBJECT

public:
    static constexpr int LAUNCH_FAILED_STATUS = 127;
    static constexpr int SIGNAL_STATUS_BASE = 128;

    QRLChildProcess(const QString &path, const QStringList &arguments, QObject *parent = nullptr);
    // Does not signal the child: whoever owns a live child kills it first (QRLTask does). A child
    // left running is still reaped by its reader thread when it ends.
    ~QRLChildProcess() override;

    QString path() const { return m_path; }
    QStringList arguments() const { return m_arguments; }
    // "NAME=value" entries the child gets on top of the inherited environment (replacing a
    // variable of the same name). Before launch.
    void set_environment(const QStringList &entries) { m_environment = entries; }
    QStringList environment() const { return m_environment; }

    // Not owned. Read when each event runs, so a delegate cleared (or destroyed) before queued
    // events run receives none of them.
    QRLChildProcessDelegate *delegate() const;
    void set_delegate(QRLChildProcessDelegate *delegate);

    bool launched() const { return m_launched; }
    // True once the child has exited, both streams have ended and the terminated event has been
    // posted (it may not have run yet).
    bool finished() const;
    // The child's process identifier, or 0 before launch and when it could not be started.
    qint64 pid() const;

    // Starts the child and returns at once; a second call does nothing.
    void launch();
    // Writes the text's UTF-8 bytes to the child's standard input, adding nothing. Does nothing
    // before launch or after the child has finished. May block while the child's input pipe is
    // full; a child that closed its input makes it a no-op.
    void input(const QString &text);
    // Sends SIGTERM unless finished.
    void terminate();
    // Sends SIGKILL to the child while it has not been reaped (a reaped child's pid may already
    // belong to another process).
    void kill();

    // Internals shared with the reader thread.
    struct Event;
    struct Shared;

private:
    void deliver(const Event &event);
    void send_signal(int signal);
    void close_input();

    QString m_path;
    QStringList m_arguments;
    QStringList m_environment;
    QRLChildProcessDelegate *m_delegate = nullptr;
    std::weak_ptr<char> m_delegate_alive;
    bool m_launched = false;
    int m_stdin_fd = -1;
    std::shared_ptr<Shared> m_shared;
};
