#include "QRLJobNotifications.h"

#include <QCoreApplication>

QRLJobNotifications::QRLJobNotifications()
{
    // Queued connections copy the argument: the type must be known to the meta-type system.
    qRegisterMetaType<std::shared_ptr<QRLJob>>("std::shared_ptr<QRLJob>");
}

QRLJobNotifications *QRLJobNotifications::instance()
{
    // Lives for the whole process, so late emissions from pool threads are safe. It may first
    // be asked for on a pool thread, whose life is short: it belongs to the main thread.
    static QRLJobNotifications *notifications = [] {
        auto *object = new QRLJobNotifications;
        if (QCoreApplication *app = QCoreApplication::instance())
            object->moveToThread(app->thread());
        return object;
    }();
    return notifications;
}
