/*
 * Reaches the running instance over the session bus with blocking calls, each going through one
 * helper that turns the outcome into a bool and a stored message. The instance check asks the bus
 * itself rather than the app, so it leaves the stored error alone.
 */
#include "QRLAppBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusSignature>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

void QRLAppBus::register_types()
{
    qRegisterMetaType<QDBusMessage>();
    qRegisterMetaType<QDBusError>();
    qRegisterMetaType<QDBusArgument>();
    qRegisterMetaType<QDBusVariant>();
    qRegisterMetaType<QDBusObjectPath>();
    qRegisterMetaType<QDBusSignature>();
    qRegisterMetaType<QDBusUnixFileDescriptor>();
    qRegisterMetaType<QList<QDBusObjectPath>>();
    qRegisterMetaType<QList<QDBusSignature>>();
    qRegisterMetaType<QList<QDBusUnixFileDescriptor>>();
}

bool QRLAppBusClient::instance_running() const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The order matters: without a connection there is no bus interface to ask. A failed query
    // yields a default false, so it reads as no instance.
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
    // A timeout or an unowned name also arrives as an error message, so this one test covers them.
    if (reply.type() == QDBusMessage::ErrorMessage) {
        m_error = reply.errorMessage();
        return false;
    }
    m_error.clear();
    return true;
}
