// Platforms without inotify: libfswatch's monitor for the platform, which reads every kind of
// event and keeps only the changes.
#include <QtGlobal>
#if !defined(Q_OS_LINUX)

#include "QRLFileSyncWatcher.h"

#include "QRLLog.h"

#include <QFile>

#include <libfswatch/c++/libfswatch_exception.hpp>
#include <libfswatch/c++/monitor.hpp>
#include <libfswatch/c++/monitor_factory.hpp>

#include <cerrno>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

struct QRLFileSyncWatcher::Shared
{
    QByteArray path;
    double latency = 1.0;
    std::function<void(const QRLSyncScope &)> on_change;
    std::function<void()> on_watch_limit;

    std::mutex mutex;
    bool stopped = false;                  // under mutex
    std::shared_ptr<fsw::monitor> monitor; // under mutex; set while it runs
    bool watch_limit_reported = false;     // watcher threads only
};

namespace {

// True when this user cannot add one more inotify watch (ENOSPC): the watcher then misses
// changes below the folders it could not watch.
bool watches_exhausted(const QByteArray &path)
{
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0)
        return errno == EMFILE; // no inotify instance left either
    const bool exhausted =
        ::inotify_add_watch(fd, path.constData(), IN_CREATE) < 0 && errno == ENOSPC;
    ::close(fd);
    return exhausted;
}

bool only_idle(const std::vector<fsw::event> &events)
{
    for (const fsw::event &event : events) {
        for (fsw_event_flag flag : event.get_flags()) {
            if (flag != NoOp)
                return false;
        }
    }
    return true;
}

void handle_events(const std::vector<fsw::event> &events, void *context)
{
    auto *shared = static_cast<QRLFileSyncWatcher::Shared *>(context);
    {
        // A stop that came before the monitor was running could not reach it: end it here (the
        // idle events make sure this runs about once per latency).
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (shared->stopped) {
            const std::shared_ptr<fsw::monitor> monitor = shared->monitor;
            lock.unlock();
            if (monitor)
                monitor->stop();
            return;
        }
    }
    if (!shared->watch_limit_reported && watches_exhausted(shared->path)) {
        shared->watch_limit_reported = true;
        if (shared->on_watch_limit)
            shared->on_watch_limit();
    }
    if (!only_idle(events) && shared->on_change)
        shared->on_change(QRLSyncScope::everything()); // the paths are not read here
}

void watch(const std::shared_ptr<QRLFileSyncWatcher::Shared> &shared)
{
    std::shared_ptr<fsw::monitor> monitor;
    try {
        monitor.reset(fsw::monitor_factory::create_monitor(
            fsw_monitor_type::system_default_monitor_type, {shared->path.toStdString()},
            handle_events, shared.get()));
        monitor->set_latency(shared->latency);
        monitor->set_recursive(true);
        monitor->set_fire_idle_event(true);
        // A full event queue is a change like any other (instead of an exception that would
        // end the watching).
        monitor->set_allow_overflow(true);
        // Changes only: opening, reading and closing unchanged files (unison's scan) are not.
        for (fsw_event_flag flag : {NoOp, Created, Updated, Removed, Renamed, OwnerModified,
                                    AttributeModified, MovedFrom, MovedTo, Link, Overflow})
            monitor->add_event_type_filter({flag});
    } catch (const std::exception &error) {
        qCWarning(lcTasks) << "file watcher could not be created:" << error.what();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->stopped)
            return;
        shared->monitor = monitor;
    }
    try {
        monitor->start(); // blocks until stopped
    } catch (const std::exception &error) {
        qCWarning(lcTasks) << "file watcher failed:" << error.what();
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->monitor = nullptr;
}

} // namespace

QRLFileSyncWatcher::QRLFileSyncWatcher(const QString &path, std::chrono::milliseconds latency,
                                       std::chrono::milliseconds /*settle*/,
                                       std::function<void(const QRLSyncScope &)> on_change,
                                       std::function<void()> on_watch_limit)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->path = QFile::encodeName(path);
    m_shared->latency = std::chrono::duration<double>(latency).count(); // libfswatch: seconds
    m_shared->on_change = std::move(on_change);
    m_shared->on_watch_limit = std::move(on_watch_limit);
}

void QRLFileSyncWatcher::set_echo_filter(std::function<bool(const QString &path)>)
{
    // The monitor's events come in its own batches without a dependable path per write.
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
    std::shared_ptr<fsw::monitor> monitor;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopped = true;
        monitor = m_shared->monitor;
    }
    // Outside the lock: libfswatch may be inside a callback that is waiting for it.
    if (monitor)
        monitor->stop();
}

#endif
