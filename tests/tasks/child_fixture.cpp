// A child program for the runner and task tests. It runs its arguments as a list of actions, in
// order, and exits with status 0 unless told otherwise:
//
//   out TEXT / err TEXT        write TEXT to stdout / stderr (no newline added)
//   outhex HEX / errhex HEX    write the bytes given in hexadecimal (for invalid UTF-8)
//   wait                       read standard input up to a newline or end of file
//   close                      close stdout and stderr
//   closeout / closeerr        close stdout only / stderr only
//   grandchild MS TEXT         fork a grandchild that keeps stdout/stderr open, waits for a line
//                              on standard input, sleeps MS milliseconds (holding the pipes for a
//                              real while), writes TEXT to stdout and exits
//   errmb N                    write N MiB to stderr
//   sleep MS                   sleep MS milliseconds
//   ignoreterm                 ignore SIGTERM (only SIGKILL ends it then)
//   env NAME                   write the value of the environment variable NAME
//   cwd                        write the working directory
//   fds                        write the open descriptors, space separated ("0 1 2")
//   exit N                     exit with status N now
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        done += static_cast<size_t>(count);
    }
}

std::string from_hex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

void wait_for_line()
{
    char c = 0;
    while (true) {
        const ssize_t count = ::read(STDIN_FILENO, &c, 1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0 || c == '\n')
            return;
    }
}

std::string open_fds()
{
    std::string list;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return "?";
    std::vector<int> fds;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir))
            fds.push_back(fd);
    }
    ::closedir(dir);
    for (size_t i = 0; i < fds.size(); ++i)
        list += (i ? " " : "") + std::to_string(fds[i]);
    return list;
}

} // namespace

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string action = argv[i];
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (action == "out") {
            write_all(STDOUT_FILENO, value), ++i;
        } else if (action == "err") {
            write_all(STDERR_FILENO, value), ++i;
        } else if (action == "outhex") {
            write_all(STDOUT_FILENO, from_hex(value)), ++i;
        } else if (action == "errhex") {
            write_all(STDERR_FILENO, from_hex(value)), ++i;
        } else if (action == "wait") {
            wait_for_line();
        } else if (action == "close") {
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        } else if (action == "closeout") {
            ::close(STDOUT_FILENO);
        } else if (action == "closeerr") {
            ::close(STDERR_FILENO);
        } else if (action == "grandchild") {
            const std::string text = i + 2 < argc ? argv[i + 2] : "";
            i += 2;
            if (::fork() == 0) {
                wait_for_line();
                ::usleep(static_cast<useconds_t>(std::atoi(value.c_str())) * 1000);
                write_all(STDOUT_FILENO, text);
                _exit(0);
            }
        } else if (action == "errmb") {
            const std::string block(1024 * 1024, 'x');
            for (int n = std::atoi(value.c_str()); n > 0; --n)
                write_all(STDERR_FILENO, block);
            ++i;
        } else if (action == "sleep") {
            ::usleep(static_cast<useconds_t>(std::atoi(value.c_str())) * 1000);
            ++i;
        } else if (action == "ignoreterm") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (action == "env") {
            const char *found = std::getenv(value.c_str());
            write_all(STDOUT_FILENO, found ? found : "(unset)"), ++i;
        } else if (action == "cwd") {
            char buffer[4096];
            write_all(STDOUT_FILENO, ::getcwd(buffer, sizeof buffer) ? buffer : "?");
        } else if (action == "fds") {
            write_all(STDOUT_FILENO, open_fds());
        } else if (action == "exit") {
            return std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "child_fixture: unknown action %s\n", action.c_str());
            return 64;
        }
    }
    return 0;
}
