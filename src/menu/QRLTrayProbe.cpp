#include "QRLTrayProbe.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

#include <chrono>

namespace {

const QString WATCHER = QStringLiteral("org.kde.StatusNotifierWatcher");
// A panel that hangs must not freeze the menu: the answer is wanted at once or not at all.
constexpr std::chrono::milliseconds WATCHER_TIMEOUT{500};

} // namespace

QRLTrayProbe::Trays QRLTrayProbe::look()
{
    return {status_notifier_host(), xembed_tray()};
}

bool QRLTrayProbe::status_notifier_host()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface *bus_interface = bus.isConnected() ? bus.interface() : nullptr;
    if (!bus_interface || !bus_interface->isServiceRegistered(WATCHER).value())
        return false;
    // As Qt asks: a watcher without a host shows nothing.
    QDBusMessage get = QDBusMessage::createMethodCall(
        WATCHER, QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << WATCHER << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus.call(get, QDBus::Block, int(WATCHER_TIMEOUT.count()));
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}
