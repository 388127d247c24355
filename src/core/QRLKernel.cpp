/*
 * Wraps the Qt calls for opening URLs, queuing pool work and posting closures to the main thread's
 * event loop.
 */
#include "QRLKernel.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

bool open_url(const QString &url)
{
    return QDesktopServices::openUrl(QUrl(url));
}

void concurrent_queue(std::function<void()> fn)
{
    QThreadPool::globalInstance()->start(std::move(fn));
}

void run_on_main(std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    // Without an application object there is no event loop to post to, so fn is dropped.
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn)
{
    // A negative delay, say -5 ms, is treated as 0.
    delay = std::max(delay, std::chrono::milliseconds(0));
    // A timer must be started on the thread that runs it: hop to the main thread first.
    run_on_main([delay, fn = std::move(fn)]() mutable {
        QTimer::singleShot(delay, QCoreApplication::instance(), std::move(fn));
    });
}

bool is_main_thread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
