#include "QRLDesktop.h"

#include "QRLKernel.h"

#include <QCoreApplication>

void QRLDesktop::open_url(const QString &url)
{
    ::open_url(url);
}

void QRLDesktop::terminate_application()
{
    // From an event handler: quit once the current event has been handled.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}

QRLDesktop *QRLDesktop::standard()
{
    static QRLDesktop desktop;
    return &desktop;
}
