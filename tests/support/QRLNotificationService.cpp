/*
 * Answers desktop notification calls over D-Bus and keeps two lists: every Notify in order, and
 * what is on the screen now. Starting opens a second, named connection to the session bus, and the
 * destructor, set_registered() and send_signal() find it again by that name. Notify adds to both
 * lists or updates a shown entry; CloseNotification and invoke_action take entries off the screen
 * list only, then send the matching signals over the bus.
 */
#include "QRLNotificationService.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <algorithm>

namespace {
const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

QRLNotificationService::QRLNotificationService() = default;

// The name is empty when start() failed before connecting, so there is nothing to undo. The
// private bus is a member and outlives this body, so the daemon still runs while the service
// leaves it.
QRLNotificationService::~QRLNotificationService()
{
    if (m_connection_name.isEmpty())
        return;
    QDBusConnection bus(m_connection_name);
    bus.unregisterService(SERVICE);
    bus.unregisterObject(PATH);
    QDBusConnection::disconnectFromBus(m_connection_name);
}

bool QRLNotificationService::start()
{
    m_bus = std::make_unique<QRLPrivateBus>();
    if (!m_bus->start()) {
        m_error = m_bus->error();
        return false;
    }
    // Qt opens the shared session connection on first use and keeps it, so the bus address has to
    // be in the environment before this call.
    return start_on_session_bus();
}

bool QRLNotificationService::start_on_session_bus()
{
    // The app's own connection first: it is the one the code under test uses.
    if (!QDBusConnection::sessionBus().isConnected()) {
        m_error = QStringLiteral("no connection to the session bus: ") +
                  QDBusConnection::sessionBus().lastError().message();
        return false;
    }
    m_connection_name = QStringLiteral("quarlo-test-notifications");
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connection_name);
    if (!bus.registerObject(PATH, this, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(SERVICE)) {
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

QStringList QRLNotificationService::bodies_on_screen() const
{
    QStringList result;
    for (const Notification &n : m_on_screen)
        result << n.body;
    return result;
}

// Ids start at 1, since 0 in replaces_id asks for a new notification. The first call gets 1; a
// second with replaces_id 1 keeps id 1 and its place on the screen, while the history then holds
// two entries. Once 1 is closed, replacing it yields 2.
uint QRLNotificationService::Notify(const QString &app_name, uint replaces_id,
                                    const QString &app_icon, const QString &summary,
                                    const QString &body, const QStringList &actions,
                                    const QVariantMap &hints, int expire_timeout)
{
    Q_UNUSED(app_icon);
    Q_UNUSED(expire_timeout);
    Notification notification{0, app_name, summary, body, replaces_id, actions, hints};
    const auto shown = std::find_if(m_on_screen.begin(), m_on_screen.end(),
                                    [&](const Notification &n) { return n.id == replaces_id; });
    // A replaces_id that is not on the screen (closed meanwhile) makes a new one.
    if (replaces_id != 0 && shown != m_on_screen.end()) {
        notification.id = replaces_id;
        *shown = notification;
    } else {
        notification.id = ++m_last_id;
        m_on_screen << notification;
    }
    m_notifications << notification;
    Q_EMIT notified();
    return notification.id;
}

QStringList QRLNotificationService::GetCapabilities()
{
    return m_capabilities;
}

void QRLNotificationService::CloseNotification(uint id)
{
    const qsizetype removed =
        m_on_screen.removeIf([id](const Notification &n) { return n.id == id; });
    // An id not on the screen sends no signal. The reason is unsigned, like the id, so that both
    // travel as D-Bus type u.
    if (removed > 0)
        send_signal(QStringLiteral("NotificationClosed"), {id, 3u}); // closed by a call
}

// Only the name changes hands: the object stays registered and both lists and the id counter carry
// on.
bool QRLNotificationService::set_registered(bool registered)
{
    QDBusConnection bus(m_connection_name);
    return registered ? bus.registerService(SERVICE) : bus.unregisterService(SERVICE);
}

bool QRLNotificationService::invoke_action(uint id, const QString &key)
{
    // Keys sit at even positions with their labels after them, so the step is 2 and a last key
    // without a label is not offered.
    const auto offers = [&](const Notification &n) {
        for (qsizetype i = 0; i + 1 < n.actions.size(); i += 2)
            if (n.actions.at(i) == key)
                return n.id == id;
        return false;
    };
    const qsizetype removed = m_on_screen.removeIf(offers);
    if (removed == 0)
        return false;
    send_signal(QStringLiteral("ActionInvoked"), {id, key});
    send_signal(QStringLiteral("NotificationClosed"), {id, 2u}); // dismissed by the user
    return true;
}

void QRLNotificationService::send_signal(const QString &name, const QVariantList &arguments)
{
    // The interface has the same text as the service name, so SERVICE serves for both.
    QDBusMessage signal = QDBusMessage::createSignal(PATH, SERVICE, name);
    signal.setArguments(arguments);
    QDBusConnection(m_connection_name).send(signal);
}

// QtDBus sends the reference parameters as further output values after the returned name.
QString QRLNotificationService::GetServerInformation(QString &vendor, QString &version,
                                                     QString &spec_version)
{
    vendor = QStringLiteral("Quarlo tests");
    version = QStringLiteral("1");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("quarlo-test-notifications");
}
