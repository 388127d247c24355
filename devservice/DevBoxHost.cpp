#include "DevBoxHost.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr qint64 max_log_size = 1024 * 1024;
constexpr std::chrono::milliseconds end_timeout = std::chrono::seconds(5);

// The init's descriptors: its end of the control socket, sshd's log and the box's port.
constexpr int control_fd = 3;
constexpr int log_fd = 4;
constexpr int listen_fd = 5;

// What the init runs, prepared before the fork: the init and its children are forks of a
// multi-threaded process and call nothing but system calls (no allocation, no locks).
struct InitPlan
{
    bool own_network = false;
    int control = -1;
    int log = -1;
    int listener = -1;
    char *const *argv = nullptr; // sshd and its arguments
    char *const *envp = nullptr;
};

// A fork by system call alone: unlike fork(), it runs no library code in the child (atfork
// handlers, locks another thread may hold), and it can put the child into new namespaces.
pid_t raw_fork(unsigned long namespaces)
{
    return pid_t(::syscall(SYS_clone, namespaces | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// A listening TCP socket on 127.0.0.1 (close-on-exec), on the preferred port when it is free,
// else on one the system picks; -1 with errno on failure.
int listen_on_loopback(quint16 preferred, quint16 *port)
{
    for (quint16 wanted : {preferred, quint16(0)}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); // restarts on the same port
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wanted);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(fd, 128) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            *port = ntohs(address.sin_port);
            return fd;
        }
        const int failure = errno;
        ::close(fd);
        errno = failure;
        if (wanted == 0)
            return -1;
    }
    return -1;
}

void close_from(int first)
{
    ::syscall(SYS_close_range, unsigned(first), ~0U, 0U);
}

void default_signals()
{
    struct sigaction action
    {};
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool loopback_up()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct ifreq request
    {};
    std::memcpy(request.ifr_name, "lo", 3);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(s);
    return ok;
}

// "/proc/<pid>/stat" into out (at least 32 bytes).
void stat_path(pid_t pid, char *out)
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = char('0' + pid % 10);
        pid /= 10;
    } while (pid > 0);
    std::memcpy(out, "/proc/", 6);
    int at = 6;
    while (n > 0)
        out[at++] = digits[--n];
    std::memcpy(out + at, "/stat", 6);
}

// The parent of a process, from "<pid> (<name>) <state> <ppid> ..."; 0 when unknown.
pid_t parent_of(pid_t pid)
{
    char path[32];
    stat_path(pid, path);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char line[1024];
    const ssize_t n = ::read(fd, line, sizeof line);
    ::close(fd);
    ssize_t close = -1;
    for (ssize_t i = 0; i < n; ++i)
        if (line[i] == ')')
            close = i;
    // ") S <ppid> "
    pid_t parent = 0;
    for (ssize_t i = close + 4; close >= 0 && i < n && line[i] >= '0' && line[i] <= '9'; ++i)
        parent = parent * 10 + (line[i] - '0');
    return parent;
}

// SIGKILL to every child of this process.
void kill_children()
{
    const pid_t self = pid_t(::syscall(SYS_getpid));
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char entries[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short length;
            std::memcpy(&length, entries + at + 16, sizeof length);
            const char *name = entries + at + 19;
            at += length;
            pid_t pid = 0;
            bool number = *name != '\0';
            for (const char *c = name; *c && number; ++c) {
                number = *c >= '0' && *c <= '9';
                pid = pid * 10 + (*c - '0');
            }
            if (number && pid != self && parent_of(pid) == self)
                ::kill(pid, SIGKILL);
        }
    }
    ::close(dir);
}

void spawn_sshd(const InitPlan &plan, int connection)
{
    // sshd's log (logins, refusals) for whoever debugs a box; restarted past 1 MB.
    struct stat log_stat
    {};
    if (::fstat(log_fd, &log_stat) == 0 && log_stat.st_size > max_log_size)
        ::ftruncate(log_fd, 0);
    if (raw_fork(0) != 0)
        return;
    ::dup2(connection, 0);
    ::dup2(connection, 1);
    ::dup2(log_fd, 2);
    close_from(3);
    ::execve(plan.argv[0], plan.argv, plan.envp);
    ::_exit(127);
}

// The box's init: accepts the box's connections and runs sshd for each, until the control
// socket closes; then ends every process of the box and itself.
[[noreturn]] void run_init(const InitPlan &plan)
{
    default_signals();
    ::setsid(); // no terminal's signals
    ::prctl(PR_SET_NAME, "quarlo-box-init");
    const int control = ::fcntl(plan.control, F_DUPFD, 100);
    const int log = ::fcntl(plan.log, F_DUPFD, 100);
    const int listener = ::fcntl(plan.listener, F_DUPFD, 100);
    const int null = ::open("/dev/null", O_RDWR);
    if (control < 0 || log < 0 || listener < 0 || null < 0)
        ::_exit(1);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(log, 2);
    ::dup2(control, control_fd);
    ::dup2(log, log_fd);
    ::dup2(listener, listen_fd);
    close_from(listen_fd + 1); // nothing else of the service stays open here
    for (int fd : {control_fd, log_fd, listen_fd})
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    if (plan.own_network) {
        // Also gone when the service is (the control socket says so too).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!loopback_up()) {
            ::send(control_fd, "L", 1, MSG_NOSIGNAL);
            ::_exit(1);
        }
    } else {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ::send(control_fd, "R", 1, MSG_NOSIGNAL);

    for (;;) {
        struct pollfd wait[2] = {{control_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        const int ready = ::poll(wait, 2, 1000);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        if (wait[0].revents) {
            char byte;
            const ssize_t n = ::recv(control_fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                break; // the service closed the box or is gone
        }
        if (wait[1].revents & POLLIN) {
            const int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                spawn_sshd(plan, connection);
                ::close(connection);
            } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                ::poll(nullptr, 0, 100); // out of descriptors, say: not a busy loop
            }
        }
    }

    if (plan.own_network) {
        // Process 1 of the box's PID namespace: the kernel kills the rest when it exits.
        ::kill(-1, SIGKILL);
        ::_exit(0);
    }
    // Every process of the box is a descendant; those whose parents died are children now.
    for (;;) {
        kill_children();
        if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD)
            break;
    }
    ::_exit(0);
}

} // namespace

DevBoxHost::Network DevBoxHost::best_network()
{
    static const Network network = [] {
        const pid_t pid = raw_fork(CLONE_NEWPID | CLONE_NEWNET);
        if (pid == 0)
            ::_exit(0);
        if (pid < 0)
            return Network::Shared;
        ::waitpid(pid, nullptr, 0);
        return Network::Own;
    }();
    return network;
}

DevBoxHost *DevBoxHost::start(const Plan &plan, QString *error, QObject *parent)
{
    auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return nullptr;
    };
    std::unique_ptr<DevBoxHost> host(new DevBoxHost(parent));
    DevBoxHost *self = host.get();
    // The box's port, made here on this machine's loopback; the init accepts on it.
    quint16 port = 0;
    const int listener = listen_on_loopback(plan.preferred_port, &port);
    if (listener < 0)
        return fail(QStringLiteral("no free port on 127.0.0.1: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    host->m_port = port;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(listener);
        return fail(QStringLiteral("cannot make a control socket: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    const int log = ::open(QFile::encodeName(plan.log_path).constData(),
                           O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log < 0) {
        ::close(listener);
        ::close(pair[0]);
        ::close(pair[1]);
        return fail(QStringLiteral("cannot open %1: %2")
                        .arg(plan.log_path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    QList<QByteArray> words{QFile::encodeName(plan.sshd_program)};
    for (const QString &argument : plan.sshd_arguments)
        words.append(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    InitPlan init;
    init.own_network = plan.network == Network::Own;
    init.control = pair[1];
    init.log = log;
    init.listener = listener;
    init.argv = argv.data();
    init.envp = environ;

    const pid_t pid = raw_fork(init.own_network ? CLONE_NEWPID | CLONE_NEWNET : 0);
    if (pid == 0)
        run_init(init);
    const int fork_errno = errno;
    ::close(pair[1]);
    ::close(log);
    ::close(listener); // the port is the init's: it closes when the box ends
    if (pid < 0) {
        ::close(pair[0]);
        return fail(QStringLiteral("cannot start the box's init: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(fork_errno))));
    }
    host->m_init_pid = pid;
    host->m_control_fd = pair[0];

    char answer = 0;
    QDeadlineTimer deadline(plan.timeout);
    while (!deadline.hasExpired()) {
        struct pollfd wait
        {
            pair[0], POLLIN, 0
        };
        if (::poll(&wait, 1, int(qMax<qint64>(1, deadline.remainingTime()))) > 0) {
            if (::recv(pair[0], &answer, 1, MSG_DONTWAIT) <= 0)
                answer = 0;
            break;
        }
    }
    if (answer != 'R') {
        host->end();
        return fail(answer == 'L' ? QStringLiteral("cannot bring up the box's loopback")
                                  : QStringLiteral("the box's init did not come up within %1 ms")
                                        .arg(plan.timeout.count()));
    }
    host->m_control_notifier = new QSocketNotifier(pair[0], QSocketNotifier::Read, self);
    connect(host->m_control_notifier, &QSocketNotifier::activated, self,
            &DevBoxHost::on_control_readable);
    return host.release();
}

DevBoxHost::~DevBoxHost()
{
    end();
}

void DevBoxHost::on_control_readable()
{
    char byte;
    const ssize_t n = ::recv(m_control_fd, &byte, 1, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
        return;
    // The init is gone without being asked to.
    end();
    Q_EMIT ended_by_itself();
}

void DevBoxHost::end()
{
    delete m_control_notifier;
    m_control_notifier = nullptr;
    if (m_control_fd >= 0) {
        // The init ends its box, then itself.
        ::shutdown(m_control_fd, SHUT_RDWR);
        ::close(m_control_fd);
        m_control_fd = -1;
    }
    if (m_init_pid <= 0)
        return;
    // The port closes with the init, the last holder of its socket.
    const pid_t pid = pid_t(m_init_pid);
    m_init_pid = 0;
    QDeadlineTimer deadline(end_timeout);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (deadline.hasExpired()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        QThread::msleep(1);
    }
}
