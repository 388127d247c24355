/*
 * Sends notifications to the desktop's service over the session bus, or hands them to the
 * installed fallback when the constructor found no service. The constructor settles that choice
 * once and asks the service about markup without waiting; notify then relies on both results. The
 * fallback is guarded by a mutex and the markup flag is atomic, because notify may run on other
 * threads.
 */
#include "QRLNotifier.h"

#include "QRLKernel.h"
#include "QRLKeyValueStore.h"
#include "QRLPreferences.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {
// Let the service choose how long a notification stays.
constexpr int DEFAULT_EXPIRE_TIMEOUT = -1;
} // namespace

// These bus queries wait for their replies. A failed reply yields false or an empty list, so an
// error counts as no service found.
bool QRLNotifier::find_notification_center()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface *bus_interface = bus.isConnected() ? bus.interface() : nullptr;
    if (!bus_interface)
        return false;
    // A notification daemon is often started on demand: an activatable name counts too.
    return bus_interface->isServiceRegistered(SERVICE).value() ||
           bus_interface->activatableServiceNames().value().contains(SERVICE);
}

QRLNotifier::QRLNotifier(QObject *parent) : QObject(parent)
{
    m_center = find_notification_center();
    if (!m_center)
        return;

    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusMessage query =
        QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("GetCapabilities"));
    // The watcher is a child of the notifier, so a reply that comes after the notifier is gone
    // runs nothing. Until the reply arrives, or if it is an error, m_markup stays false and bodies
    // go out unescaped.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(query), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *call) {
                const QDBusPendingReply<QStringList> reply = *call;
                if (reply.isValid())
                    m_markup = reply.value().contains(QStringLiteral("body-markup"));
                call->deleteLater();
            });
}

QRLNotifier::~QRLNotifier() = default;

// Empty parts are skipped, so an empty subtitle with the text "Disk full" gives just "Disk full",
// without a blank first line.
QString QRLNotifier::body_for(const QString &subtitle, const QString &text, bool markup)
{
    QStringList lines;
    for (const QString &line : {subtitle, text})
        if (!line.isEmpty())
            lines << (markup ? line.toHtmlEscaped() : line);
    return lines.join(QLatin1Char('\n'));
}

void QRLNotifier::set_fallback(Fallback fallback)
{
    const std::lock_guard lock(m_fallback_mutex);
    m_fallback = std::move(fallback);
}

QVariant QRLNotifier::notify(const QString &title, const QString &subtitle, const QString &text,
                             Kind kind)
{
    // This test comes before both routes, so the preference silences errors and the fallback too.
    if (!QRLPreferences::is_on(QRLPreferences::ShowDesktopNotifications))
        return {};
    if (!m_center) {
        Fallback fallback;
        {
            // The fallback is copied so that the lock is released before it is used; set_fallback
            // can then replace it meanwhile.
            const std::lock_guard lock(m_fallback_mutex);
            fallback = m_fallback;
        }
        if (!fallback)
            return {};
        // Everything is captured by value and the notifier is not captured, so the call does not
        // depend on this object or on the caller's strings.
        run_on_main([fallback, title, body = body_for(subtitle, text, false), kind] {
            fallback(title, body, kind);
        });
        return true;
    }

    // The C++ type of each argument decides its D-Bus type, so the uint, int and uchar conversions
    // are part of the call's signature. A replaces_id of 0 asks for a new notification.
    QDBusMessage message =
        QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
    QVariantMap hints;
    if (kind == Kind::Error)
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2))); // critical
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    message << APP_NAME << uint(0) << QString() << title
            << body_for(subtitle, text, m_markup.load()) << QStringList() << hints
            << int(DEFAULT_EXPIRE_TIMEOUT);
    // The connection is thread-safe; send() queues the call and does not wait for the answer.
    if (!QDBusConnection::sessionBus().send(message))
        return {};
    return true;
}
