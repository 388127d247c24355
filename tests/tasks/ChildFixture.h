#pragma once

// Helpers shared by the tests of src/tasks: the child fixture program, a task that runs it,
// debug-log capture, and counts of the process's descriptors and threads.

#include "QRLApp.h"
#include "QRLChildProcess.h"
#include "QRLKeyValueStore.h"
#include "QRLLog.h"
#include "QRLPreferences.h"
#include "QRLTask.h"
#include "QRLTaskManager.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryFile>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ChildFixture {

// Upper bound of every wait on a child.
constexpr int WAIT_MS = 20000;

// The application as the tasks see it: only a task manager.
class TaskApp : public QRLAppInterface
{
public:
    QRLTaskManager *task_manager() const override { return &manager; }
    mutable QRLTaskManager manager;
};

// Path of tests/tasks/child_fixture (see its header for the actions).
inline QString path()
{
    return qEnvironmentVariable("QUARLO_CHILD_FIXTURE");
}

// Turns debug logging on, in a preference store inside dir.
inline void enable_debug_log(const QString &dir)
{
    qrl_install_store(std::make_unique<QRLKeyValueStore>(dir + QStringLiteral("/prefs.json")));
    QRLPreferences::set_value(QRLPreferences::Debug, true);
    qrl_log("debug log on"); // opens the system log's descriptor before anything is counted
}

// Entries of a /proc directory, without the descriptor used to list it.
inline int count_entries(const char *directory)
{
    DIR *dir = ::opendir(directory);
    if (!dir)
        return -1;
    int count = 0;
    while (dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1;
}
inline int open_descriptors()
{
    return count_entries("/proc/self/fd");
}
inline int threads()
{
    return count_entries("/proc/self/task");
}
// True when this process has no child at all, neither running nor a zombie.
inline bool no_children()
{
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}
// True once no process with this pid exists any more (killed and reaped).
inline bool process_gone(qint64 pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH;
}

// Waits, WITHOUT running the event loop, until the child has finished: its events are then all
// queued and none has run.
inline bool wait_finished_without_events(const QRLChildProcess *child)
{
    QDeadlineTimer deadline(20000);
    while (!child->finished() && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return child->finished();
}

// Captures what the debug log writes (to stderr) while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~LogCapture()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The debug log lines written so far, without their time and the "quarlo: " marker.
    QStringList lines() const
    {
        std::fflush(stderr);
        QFile file(m_file.fileName());
        file.open(QIODevice::ReadOnly);
        QStringList result;
        const QString marker = QStringLiteral(" quarlo: ");
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
            if (const qsizetype at = line.indexOf(marker); at >= 0)
                result << line.mid(at + marker.size());
        return result;
    }
    // Index of the first line starting with prefix at or after from, or -1.
    int find(const QString &prefix, int from = 0) const
    {
        const QStringList all = lines();
        for (int i = from; i < all.size(); ++i)
            if (all.at(i).startsWith(prefix))
                return i;
        return -1;
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

// A task whose child is the fixture with the given actions; records what reaches it.
class Task : public QRLTask
{
public:
    explicit Task(const QStringList &actions) : m_actions(actions) {}
    ~Task() override = default;

    qint64 last_pid = 0;
    int launches = 0;
    QList<int> statuses;

    void child_process_did_launch(qint64 pid) override
    {
        last_pid = pid;
        ++launches;
        QRLTask::child_process_did_launch(pid);
    }
    void child_process_did_terminate(int status) override
    {
        statuses << status;
        QRLTask::child_process_did_terminate(status);
    }

protected:
    std::unique_ptr<QRLChildProcess> initialize_child_process() override
    {
        return std::make_unique<QRLChildProcess>(path(), m_actions);
    }

private:
    QStringList m_actions;
};

} // namespace ChildFixture
