/*
 * Acts as the desktop's notification service on a private bus and keeps what it is sent. start()
 * brings the bus up, then registers the object and its name; from then on D-Bus calls arrive in
 * the slots. Notify() fills the list that summaries() and bodies() read, oldest first.
 */
#include "QRLNotificationService.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

QRLNotificationService::QRLNotificationService() = default;

QRLNotificationService::~QRLNotificationService() = default;

bool QRLNotificationService::start()
{
    m_bus = std::make_unique<QRLPrivateBus>();
    if (!m_bus->start()) {
        m_error = m_bus->error();
        return false;
    }
    // sessionBus() connects on first use and keeps that connection, so the private address must
    // already be in the environment.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        m_error = QStringLiteral("no connection to the private bus: ") + bus.lastError().message();
        return false;
    }
    // The object is registered before the name, so whoever sees the name finds the object behind
    // it.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        m_error = QStringLiteral("cannot register the service: ") + bus.lastError().message();
        return false;
    }
    return true;
}

QStringList QRLNotificationService::summaries() const
{
    QStringList result;
    for (const Notification &n : m_notifications)
        result << n.summary;
    return result;
}

QStringList QRLNotificationService::bodies() const
{
    QStringList result;
    for (const Notification &n : m_notifications)
        result << n.body;
    return result;
}

// The id returned is the new list size: 1 for the first notification, 3 for the third, and 1 again
// after clear(). replaces_id is ignored, so an update is recorded as a further entry.
uint QRLNotificationService::Notify(const QString &app_name, uint replaces_id,
                                    const QString &app_icon, const QString &summary,
                                    const QString &body, const QStringList &actions,
                                    const QVariantMap &hints, int expire_timeout)
{
    Q_UNUSED(replaces_id);
    Q_UNUSED(app_icon);
    Q_UNUSED(actions);
    Q_UNUSED(hints);
    Q_UNUSED(expire_timeout);
    m_notifications.append({app_name, summary, body});
    // Emitted after the append, so a connected slot already finds the new entry.
    Q_EMIT notified();
    return uint(m_notifications.size());
}

QStringList QRLNotificationService::GetCapabilities()
{
    return {QStringLiteral("body")};
}

// Recorded entries stay in the list when a client closes its notification.
void QRLNotificationService::CloseNotification(uint id)
{
    Q_UNUSED(id);
}

QString QRLNotificationService::GetServerInformation(QString &vendor, QString &version,
                                                     QString &spec_version)
{
    vendor = QStringLiteral("Quarlo tests");
    version = QStringLiteral("1");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("quarlo-test-notifications");
}
