/*
 * Talks to the running instance with blocking calls. A call that fails leaves its reason in
 * m_error, and a successful one clears it.
 */
#include "QRLAppBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

bool QRLAppBusClient::instance_running() const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // If the query itself fails, value() gives false, the same as no instance.
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(QRLAppBus::SERVICE).value();
}

bool QRLAppBusClient::show()
{
    return call(QStringLiteral("Show"));
}

bool QRLAppBusClient::call(const QString &method)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        m_error = QStringLiteral("no session bus");
        return false;
    }
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(QRLAppBus::SERVICE, QRLAppBus::PATH,
                                                QRLAppBus::INTERFACE, method),
                 QDBus::Block, int(m_timeout.count()));
    // A timeout or an absent service also arrives as an error message, so this one test covers
    // them.
    if (reply.type() == QDBusMessage::ErrorMessage) {
        m_error = reply.errorMessage();
        return false;
    }
    m_error.clear();
    return true;
}
