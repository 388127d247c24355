// Linux: inotify, asked only for changes and drained on every wake-up.
#include <QtGlobal>
#if defined(Q_OS_LINUX)

#include "QRLFileSyncWatcher.h"

#include "QRLFileSyncRoot.h"
#include "QRLLog.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// The kernel is asked only for changes: opening, reading and closing unchanged files (unison's
// scan of the whole tree on every run) never reach the queue, so a save never waits behind them.
namespace {

constexpr uint32_t CHANGES = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                             IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;
constexpr uint32_t WATCH_MASK = CHANGES | IN_ONLYDIR | IN_DONT_FOLLOW;

using Clock = std::chrono::steady_clock;

// While the folder itself is gone (deleted, moved away, replaced by a symbolic link), how often
// the watcher looks whether a folder is back at its path.
constexpr std::chrono::milliseconds ROOT_LOOK_INTERVAL{250};

} // namespace

struct QRLFileSyncWatcher::Shared
{
    std::string path;
    Clock::duration latency;
    Clock::duration settle;
    std::function<void(const QRLSyncScope &)> on_change;
    std::function<void()> on_watch_limit;
    std::function<bool(const QString &path)> is_echo;

    // Written by stop() to wake the thread; the thread closes it when it ends.
    int wake_fd = -1;
    std::atomic<bool> stopped{false};

    ~Shared()
    {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }
};

namespace {

// One watch per directory of the tree (inotify is not recursive).
class Watches
{
public:
    Watches(int fd, QRLFileSyncWatcher::Shared &shared) : m_fd(fd), m_shared(shared) {}

    const std::string &root() const { return m_shared.path; }
    const QRLFileSyncWatcher::Shared &shared() const { return m_shared; }

    // Watches the directory and every directory below it (symbolic links are not followed).
    void add_tree(const std::string &root)
    {
        std::vector<std::string> pending{root};
        while (!pending.empty()) {
            const std::string dir = std::move(pending.back());
            pending.pop_back();
            if (!add(dir))
                continue;
            DIR *handle = ::opendir(dir.c_str());
            if (!handle)
                continue;
            while (const dirent *entry = ::readdir(handle)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                    continue;
                if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
                    pending.push_back(dir + '/' + entry->d_name);
            }
            ::closedir(handle);
        }
    }

    void forget(int wd) { m_paths.erase(wd); }

    // Whether the folder itself is watched: it existed as a real folder (not a symbolic link)
    // when the tree was added.
    bool root_watched() const { return m_root_wd >= 0; }
    // True for the folder itself being deleted, moved or unwatched: its watch (and those
    // below it) no longer see what is at its path.
    bool root_lost(const inotify_event &event) const
    {
        return event.wd == m_root_wd && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED));
    }

    const std::string *path_of(int wd) const
    {
        const auto found = m_paths.find(wd);
        return found == m_paths.end() ? nullptr : &found->second;
    }

private:
    bool add(const std::string &dir)
    {
        const int wd = ::inotify_add_watch(m_fd, dir.c_str(), WATCH_MASK);
        if (wd >= 0) {
            m_paths[wd] = dir;
            if (dir == m_shared.path)
                m_root_wd = wd;
            return true;
        }
        // Without a watch the changes below this folder go unseen: the user is told once.
        if (errno == ENOSPC && !m_limit_reported) {
            m_limit_reported = true;
            qCWarning(lcTasks, "file watcher: no inotify watch left for %s", dir.c_str());
            if (m_shared.on_watch_limit)
                m_shared.on_watch_limit();
        }
        return false;
    }

    int m_fd;
    QRLFileSyncWatcher::Shared &m_shared;
    std::unordered_map<int, std::string> m_paths;
    int m_root_wd = -1;
    bool m_limit_reported = false;
};

// The event's path relative to the folder ("" for the folder itself); none in a folder the
// watches do not know.
std::optional<QString> relative_path(const Watches &watches, const std::string *dir,
                                     const inotify_event *event)
{
    if (!dir || dir->size() < watches.root().size())
        return std::nullopt;
    std::string relative = dir->substr(watches.root().size());
    if (event->len > 0)
        relative += std::string("/") + event->name;
    while (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
    return QFile::decodeName(QByteArray::fromStdString(relative));
}

// Reads every event that is queued into `scope`. True when one of them is a change (not a
// run's own write, as the filter says); new folders are watched as they appear. Sets
// root_lost when the folder itself went away.
bool drain(int fd, Watches &watches, bool &root_lost, QRLSyncScope &scope)
{
    alignas(inotify_event) char buffer[64 * 1024];
    bool changed = false;
    for (;;) {
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return changed; // EAGAIN: the queue is empty
        for (const char *p = buffer; p < buffer + length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost, folders made meanwhile among them: watch what is there now,
                // and look at everything.
                changed = true;
                scope.add_whole();
                watches.add_tree(watches.root());
                continue;
            }
            if (watches.root_lost(*event)) {
                root_lost = true;
                changed = true;
                scope.add_whole();
                continue;
            }
            if (event->mask & IN_IGNORED) {
                watches.forget(event->wd);
                continue;
            }
            if (!(event->mask & CHANGES))
                continue;
            const std::string *dir = watches.path_of(event->wd);
            const std::optional<QString> path = relative_path(watches, dir, event);
            const auto &is_echo = watches.shared().is_echo;
            if (!path) {
                changed = true;
                scope.add_whole();
            } else if (!is_echo || !is_echo(*path)) {
                changed = true;
                scope.add(*path);
            }
            if (dir && event->len > 0 && (event->mask & IN_ISDIR) &&
                (event->mask & (IN_CREATE | IN_MOVED_TO)))
                watches.add_tree(*dir + '/' + event->name);
        }
    }
}

// One inotify instance watching the tree from its root; none while the root is not a folder.
struct Instance
{
    int fd = -1;
    std::unique_ptr<Watches> watches;
    bool failure_reported = false; // the instance could not be made: said once

    ~Instance() { close(); }
    void close()
    {
        watches.reset();
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Watches the tree if its root is a folder now; false (and nothing open) otherwise.
    bool open(QRLFileSyncWatcher::Shared &shared)
    {
        close();
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            if (!failure_reported) {
                failure_reported = true;
                qCWarning(lcTasks, "file watcher could not be created: %s", std::strerror(errno));
                if (errno == EMFILE && shared.on_watch_limit)
                    shared.on_watch_limit();
            }
            return false;
        }
        watches = std::make_unique<Watches>(fd, shared);
        // A folder reached through a link (~/Quarlo made one) is not synced: not watched either,
        // or removing the link would go unseen.
        if (QRLFileSyncRoot::symbolic_link_in(QDir::homePath(),
                                              QFile::decodeName(shared.path.c_str()))
                .isEmpty())
            watches->add_tree(shared.path);
        if (watches->root_watched())
            return true;
        close();
        return false;
    }
};

void watch(const std::shared_ptr<QRLFileSyncWatcher::Shared> &shared)
{
    // A folder deleted, moved away or replaced by a link is no longer what the watches see:
    // the instance is dropped, and the path is looked at until a folder is there again (the
    // sync recreates it), which is then watched afresh and reported, as files may be in it
    // already.
    Instance instance;
    bool watching = instance.open(*shared);
    if (!watching)
        qCInfo(lcTasks, "file watcher: %s is not a folder yet", shared->path.c_str());

    QRLChangeBatch batch(shared->latency, shared->settle);
    QRLSyncScope scope; // of the pending batch
    while (!shared->stopped.load()) {
        int timeout_ms = -1;
        if (batch.pending())
            timeout_ms = int(std::max<long long>(
                0,
                std::chrono::ceil<std::chrono::milliseconds>(batch.due() - Clock::now()).count()));
        if (!watching)
            timeout_ms = timeout_ms < 0 ? int(ROOT_LOOK_INTERVAL.count())
                                        : std::min(timeout_ms, int(ROOT_LOOK_INTERVAL.count()));
        pollfd fds[2] = {{shared->wake_fd, POLLIN, 0}, {instance.fd, POLLIN, 0}};
        const int ready = ::poll(fds, watching ? 2 : 1, timeout_ms);
        if (ready < 0 && errno != EINTR) {
            qCWarning(lcTasks, "file watcher failed: %s", std::strerror(errno));
            break;
        }
        if (shared->stopped.load())
            break;
        if (watching && ready > 0 && (fds[1].revents & POLLIN)) {
            bool root_lost = false;
            if (drain(instance.fd, *instance.watches, root_lost, scope))
                batch.note_change(Clock::now());
            if (root_lost) {
                qCInfo(lcTasks, "file watcher: %s went away", shared->path.c_str());
                instance.close();
                watching = false;
            }
        }
        if (!watching && instance.open(*shared)) {
            qCInfo(lcTasks, "file watcher: watching %s again", shared->path.c_str());
            watching = true;
            scope.add_whole(); // files may be in it already
            batch.note_change(Clock::now());
        }
        if (batch.take_due(Clock::now())) {
            const QRLSyncScope reported = scope.take();
            if (shared->on_change)
                shared->on_change(reported);
        }
    }
}

} // namespace

QRLFileSyncWatcher::QRLFileSyncWatcher(const QString &path, std::chrono::milliseconds latency,
                                       std::chrono::milliseconds settle,
                                       std::function<void(const QRLSyncScope &)> on_change,
                                       std::function<void()> on_watch_limit)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->path = QFile::encodeName(path).toStdString();
    m_shared->latency = latency;
    m_shared->settle = settle;
    m_shared->on_change = std::move(on_change);
    m_shared->on_watch_limit = std::move(on_watch_limit);
    m_shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void QRLFileSyncWatcher::set_echo_filter(std::function<bool(const QString &path)> is_echo)
{
    m_shared->is_echo = std::move(is_echo);
}

QRLFileSyncWatcher::~QRLFileSyncWatcher()
{
    stop();
}

void QRLFileSyncWatcher::start(std::function<void()> before_watching)
{
    if (m_started)
        return;
    m_started = true;
    std::thread([shared = m_shared, before_watching = std::move(before_watching)] {
        ::pthread_setname_np(::pthread_self(), THREAD_NAME);
        if (before_watching)
            before_watching();
        watch(shared);
    }).detach();
}

void QRLFileSyncWatcher::stop()
{
    m_shared->stopped.store(true);
    if (m_shared->wake_fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_shared->wake_fd, &one, sizeof one);
    }
}

#endif
