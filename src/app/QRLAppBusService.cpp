/*
 * Makes the process the single instance on the session bus by exporting this object and claiming a
 * service name. claim() reports the outcome, and m_registered remembers a success so that the
 * destructor gives back just what was taken. A later launch calls Show(), which runs the given
 * callback from the event loop.
 */
#include "QRLAppBusService.h"

#include "QRLAppBus.h"
#include "QRLLog.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

QRLAppBusService::QRLAppBusService(std::function<void()> show) : m_show(std::move(show)) {}

QRLAppBusService::~QRLAppBusService()
{
    if (!m_registered)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The reverse order of claim(): the name goes first, so that nobody finds the name without the
    // object behind it.
    bus.unregisterService(QRLAppBus::SERVICE);
    bus.unregisterObject(QRLAppBus::PATH);
}

QRLAppBusService::Claim QRLAppBusService::claim()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface *interface = bus.isConnected() ? bus.interface() : nullptr;
    if (!interface) {
        qrl_log(QStringLiteral("app service: no session bus; not checking for another instance"));
        return Claim::NoBus;
    }
    // The object first: a program that sees the name can call at once.
    if (!bus.registerObject(QRLAppBus::PATH, this,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAdaptors))
        return Claim::AlreadyRunning;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        interface->registerService(QRLAppBus::SERVICE, QDBusConnectionInterface::DontQueueService,
                                   QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_registered = true;
        return Claim::Owned;
    }
    // Without the name the object must not stay exported; m_registered is still false, so the
    // destructor would not remove it.
    bus.unregisterObject(QRLAppBus::PATH);
    if (!reply.isValid()) {
        qrl_log(QStringLiteral("app service: ") + reply.error().message());
        return Claim::NoBus;
    }
    return Claim::AlreadyRunning;
}

void QRLAppBusService::Show()
{
    // After the reply: what showing opens must not keep the caller waiting.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // An empty std::function throws when it is called.
            if (m_show)
                m_show();
        },
        Qt::QueuedConnection);
}
