#include "QRLNotificationService.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

QRLNotificationService::QRLNotificationService() = default;

QRLNotificationService::~QRLNotificationService()
{
    if (m_bus) {
        m_bus->kill();
        m_bus->waitForFinished(5000);
    }
}

bool QRLNotificationService::start()
{
    m_bus = std::make_unique<QProcess>();
    m_bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    if (!m_bus->waitForStarted(10000)) {
        m_error = QStringLiteral("dbus-daemon does not start: ") + m_bus->errorString();
        return false;
    }
    QByteArray address;
    while (!address.contains('\n') && m_bus->waitForReadyRead(10000))
        address += m_bus->readAllStandardOutput();
    address = address.trimmed();
    if (address.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon printed no address");
        return false;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        m_error = QStringLiteral("no connection to the private bus: ") + bus.lastError().message();
        return false;
    }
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
    Q_EMIT notified();
    return uint(m_notifications.size());
}

QStringList QRLNotificationService::GetCapabilities()
{
    return {QStringLiteral("body")};
}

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
