#include "QRLChildProcess.h"

#include "QRLLog.h"

#include <QByteArray>
#include <QFile>
#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

struct QRLChildProcess::Event
{
    enum Kind { Launch, Stdout, Stderr, Terminate };
    Kind kind = Launch;
    qint64 number = 0;
    QString text;
};

// What the object and its reader thread share. The thread keeps it alive after the object is
// gone, so a dropped child is still drained and reaped.
struct QRLChildProcess::Shared
{
    std::mutex mutex;
    QRLChildProcess *owner = nullptr; // under mutex; cleared by the object's destructor
    pid_t pid = 0;
    bool reaped = false; // under mutex
    std::atomic<bool> finished{false};
    std::thread thread; // touched on the main thread only

    // Posts an event to the owner's thread, unless the owner is gone. Called with mutex held.
    void post_locked(const Event &event)
    {
        if (QRLChildProcess *target = owner)
            QMetaObject::invokeMethod(
                target, [target, event] { target->deliver(event); }, Qt::QueuedConnection);
    }
    void post(const Event &event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        post_locked(event);
    }
};

namespace {

// Decodes a byte stream as UTF-8 across reads: an incomplete character at the end of a read is
// kept for the next one; invalid bytes become U+FFFD.
class Utf8Stream
{
public:
    QString feed(const char *data, qsizetype size)
    {
        QByteArray bytes = m_carry;
        bytes.append(data, size);
        const qsizetype keep = incomplete_tail(bytes);
        m_carry = bytes.right(keep);
        bytes.chop(keep);
        return QString::fromUtf8(bytes);
    }
    // End of stream: whatever is still carried is an incomplete character.
    QString finish()
    {
        const QString text = QString::fromUtf8(m_carry);
        m_carry.clear();
        return text;
    }

private:
    // Number of trailing bytes that start a multi-byte character not yet complete.
    static qsizetype incomplete_tail(const QByteArray &bytes)
    {
        const qsizetype size = bytes.size();
        for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
            const auto byte = static_cast<unsigned char>(bytes.at(size - back));
            if ((byte & 0xC0) == 0x80)
                continue; // continuation byte: keep looking for the lead byte
            int needed = 1;
            if (byte >= 0xF5)
                needed = 1; // never valid
            else if (byte >= 0xF0)
                needed = 4;
            else if (byte >= 0xE0)
                needed = 3;
            else if (byte >= 0xC2)
                needed = 2;
            return needed > back ? back : 0;
        }
        return 0;
    }

    QByteArray m_carry;
};

int status_from_wait(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return QRLChildProcess::SIGNAL_STATUS_BASE + WTERMSIG(wait_status);
    return wait_status;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The reader thread: drains both output pipes to end of file, then reaps the child and posts
// the terminated event.
void run_reader(std::shared_ptr<QRLChildProcess::Shared> shared, int stdout_fd, int stderr_fd)
{
    using Event = QRLChildProcess::Event;
    const Event::Kind kinds[2] = {Event::Stdout, Event::Stderr};
    pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
    Utf8Stream streams[2];
    std::vector<char> buffer(64 * 1024);
    int open_streams = 2;
    while (open_streams > 0) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            qCWarning(lcTasks) << "child process: poll failed:" << std::strerror(errno);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (count > 0) {
                const QString text = streams[i].feed(buffer.data(), count);
                if (!text.isEmpty())
                    shared->post({kinds[i], 0, text});
                continue;
            }
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            const QString rest = streams[i].finish();
            if (!rest.isEmpty())
                shared->post({kinds[i], 0, rest});
            close_fd(fds[i].fd);
            --open_streams;
        }
    }
    close_fd(fds[0].fd);
    close_fd(fds[1].fd);

    // Wait for the exit without reaping, so that kill() can still address the child by pid
    // meanwhile; the pid is only released (reaped) under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, shared->pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    int wait_status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(shared->pid, &wait_status, 0);
    } while (reaped < 0 && errno == EINTR);
    shared->reaped = true;
    // -1: someone else reaped the child, its status is unknown.
    const int status = reaped < 0 ? -1 : status_from_wait(wait_status);
    shared->post_locked({QRLChildProcess::Event::Terminate, status, {}});
    shared->finished = true;
}

} // namespace

QRLChildProcess::QRLChildProcess(const QString &path, const QStringList &arguments, QObject *parent)
    : QObject(parent), m_path(path), m_arguments(arguments), m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
}

QRLChildProcess::~QRLChildProcess()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->owner = nullptr;
    }
    close_input();
    if (m_shared->thread.joinable())
        m_shared->thread.detach();
}

QRLChildProcessDelegate *QRLChildProcess::delegate() const
{
    return m_delegate_alive.expired() ? nullptr : m_delegate;
}

void QRLChildProcess::set_delegate(QRLChildProcessDelegate *delegate)
{
    m_delegate = delegate;
    m_delegate_alive = delegate ? std::weak_ptr<char>(delegate->m_alive) : std::weak_ptr<char>();
}

bool QRLChildProcess::finished() const
{
    return m_shared->finished;
}

qint64 QRLChildProcess::pid() const
{
    return m_shared->pid;
}

void QRLChildProcess::launch()
{
    if (m_launched)
        return;
    m_launched = true;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int error = 0;
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        error = errno;

    pid_t pid = 0;
    if (error == 0) {
        const QByteArray program = QFile::encodeName(m_path);
        std::vector<QByteArray> argument_bytes;
        argument_bytes.reserve(m_arguments.size());
        for (const QString &argument : m_arguments)
            argument_bytes.push_back(argument.toUtf8());
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.constData()));
        for (QByteArray &argument : argument_bytes)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The inherited environment, with the entries given replacing those of their names.
        std::vector<QByteArray> extra;
        for (const QString &entry : m_environment)
            extra.push_back(QFile::encodeName(entry));
        std::vector<char *> envp;
        for (char **variable = environ; *variable; ++variable) {
            const char *equals = std::strchr(*variable, '=');
            const size_t name = equals ? size_t(equals - *variable) + 1 : std::strlen(*variable);
            const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const QByteArray &e) {
                return size_t(e.size()) >= name &&
                       std::strncmp(e.constData(), *variable, name) == 0;
            });
            if (!replaced)
                envp.push_back(*variable);
        }
        for (QByteArray &entry : extra)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        // The three pipes become 0, 1 and 2; every other descriptor is closed in the child,
        // including those some library opened without close-on-exec.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

        // A clean signal state: nothing blocked, and the signals an application commonly
        // ignores or handles back to their defaults.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t mask;
        sigemptyset(&mask);
        posix_spawnattr_setsigmask(&attributes, &mask);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2})
            sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        error = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(),
                              envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);

    if (error != 0) {
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(err[0]);
        const QString reason = QString::fromLocal8Bit(std::strerror(error));
        qrl_log(QStringLiteral("child process: cannot start %1: %2").arg(m_path, reason));
        qCWarning(lcTasks).noquote() << "cannot start" << m_path << ":" << reason;
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->reaped = true;
        m_shared->post_locked({Event::Terminate, LAUNCH_FAILED_STATUS, {}});
        m_shared->finished = true;
        return;
    }

    m_stdin_fd = in[1];
    m_shared->pid = pid;
    m_shared->post({Event::Launch, pid, {}});

    try {
        m_shared->thread = std::thread(run_reader, m_shared, out[0], err[0]);
    } catch (const std::system_error &e) {
        // No reader: end the child at once rather than leave it blocked on its pipes.
        qCWarning(lcTasks) << "child process: no reader thread:" << e.what();
        ::kill(pid, SIGKILL);
        close_fd(out[0]);
        close_fd(err[0]);
        int wait_status = 0;
        while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->reaped = true;
        m_shared->post_locked({Event::Terminate, status_from_wait(wait_status), {}});
        m_shared->finished = true;
    }
}

void QRLChildProcess::input(const QString &text)
{
    if (m_stdin_fd < 0 || text.isEmpty())
        return;
    const QByteArray bytes = text.toUtf8();

    // A child that closed its input would raise SIGPIPE, whose default ends the application:
    // block it on this thread for the write and swallow the one the write raised.
    sigset_t pipe_signal, previous_mask, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    bool broken = false;
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(m_stdin_fd, bytes.constData() + written,
                                      static_cast<size_t>(bytes.size() - written));
        if (count >= 0) {
            written += count;
            continue;
        }
        if (errno == EINTR)
            continue;
        broken = errno == EPIPE;
        qCDebug(lcTasks) << "child process: input not written:" << std::strerror(errno);
        close_input();
        break;
    }
    if (broken && !was_pending) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

void QRLChildProcess::terminate()
{
    if (!finished())
        send_signal(SIGTERM);
}

void QRLChildProcess::kill()
{
    send_signal(SIGKILL);
}

void QRLChildProcess::send_signal(int signal)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->pid > 0 && !m_shared->reaped)
        ::kill(m_shared->pid, signal);
}

void QRLChildProcess::close_input()
{
    close_fd(m_stdin_fd);
}

void QRLChildProcess::deliver(const Event &event)
{
    if (event.kind == Event::Terminate) {
        // The reader thread posts this as its very last step: it is ending now.
        if (m_shared->thread.joinable())
            m_shared->thread.join();
        close_input();
    }
    QRLChildProcessDelegate *target = delegate();
    if (!target)
        return;
    // Nothing of this object is touched after the call: the delegate may destroy it.
    switch (event.kind) {
    case Event::Launch:
        target->child_process_did_launch(event.number);
        break;
    case Event::Stdout:
        target->child_process_did_write_to_stdout(event.text);
        break;
    case Event::Stderr:
        target->child_process_did_write_to_stderr(event.text);
        break;
    case Event::Terminate:
        target->child_process_did_terminate(static_cast<int>(event.number));
        break;
    }
}
