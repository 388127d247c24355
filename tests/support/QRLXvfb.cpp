/*
 * Forks Xvfb with a pipe on which it reports its display number, blocks until that number arrives,
 * and keeps the pid so that stop() can end and reap the server.
 */
#include "QRLXvfb.h"

#include <QByteArray>
#include <QStandardPaths>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

QRLXvfb::~QRLXvfb()
{
    stop();
}

bool QRLXvfb::start(const QString &screen)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        _error = QStringLiteral("Xvfb is not installed");
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        _error = QStringLiteral("pipe failed");
        return false;
    }
    // The arguments are built before the fork, so the child allocates no memory before exec.
    const QByteArray path = program.toLocal8Bit();
    const QByteArray size = screen.toLocal8Bit();
    const QByteArray fd = QByteArray::number(fds[1]);
    _pid = fork();
    if (_pid == 0) {
        close(fds[0]);
#ifdef __linux__
        // A test that dies without its destructors (a crash, a time-out) takes the server along.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
        // Xvfb writes the display number it chose to the descriptor, then serves.
        execl(path.constData(), "Xvfb", "-displayfd", fd.constData(), "-screen", "0",
              size.constData(), "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        // Reached only when execl fails; it skips the exit handlers inherited from the test.
        _exit(127);
    }
    // With the parent's write end closed, read() returns 0 if Xvfb dies early.
    close(fds[1]);
    if (_pid < 0) {
        close(fds[0]);
        _error = QStringLiteral("fork failed");
        return false;
    }
    QByteArray number;
    pollfd wait{fds[0], POLLIN, 0};
    while (!number.endsWith('\n') && poll(&wait, 1, 20000) > 0) {
        char c;
        const ssize_t n = read(fds[0], &c, 1);
        if (n <= 0)
            break;
        number.append(c);
    }
    close(fds[0]);
    if (!number.endsWith('\n')) {
        _error = QStringLiteral("Xvfb did not report a display");
        stop();
        return false;
    }
    // "99\n" becomes ":99".
    _display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    return true;
}

void QRLXvfb::stop()
{
    // A pid of 0 or -1 would make kill() signal a whole group or more.
    if (_pid <= 0)
        return;
    kill(_pid, SIGTERM);
    int status = 0;
    // Retried when a signal interrupts it, so no zombie stays behind.
    while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    _pid = -1;
}
