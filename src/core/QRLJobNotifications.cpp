#include "QRLJobNotifications.h"

QRLJobNotifications::QRLJobNotifications()
{
    // Queued connections copy the argument: the type must be known to the meta-type system.
    qRegisterMetaType<std::shared_ptr<QRLJob>>("std::shared_ptr<QRLJob>");
}

QRLJobNotifications *QRLJobNotifications::instance()
{
    // Lives for the whole process; never destroyed so late emissions from pool threads are safe.
    static QRLJobNotifications *notifications = new QRLJobNotifications;
    return notifications;
}
