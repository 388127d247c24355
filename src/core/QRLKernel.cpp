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
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void run_on_main_after(double seconds, std::function<void()> fn)
{
    const int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
    // A timer must be started on the thread that runs it: hop to the main thread first.
    run_on_main([ms, fn = std::move(fn)]() mutable {
        QTimer::singleShot(ms, QCoreApplication::instance(), std::move(fn));
    });
}

bool is_main_thread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
