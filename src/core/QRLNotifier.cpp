/*
 * Turns notify and withdraw calls into D-Bus messages and matches the service's replies and
 * signals back to the tags they belong to. A call passes through when_ready, which moves it to the
 * main thread and holds it until the capability query has finished, then through the outbox, from
 * which send_next picks send or close. Two maps mirror what is on the screen, tag to id and id to
 * tag, and must change together. They, the outbox and the ready flag have no lock because only
 * main-thread code touches them.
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
#include <QMetaObject>
#include <utility>

namespace {
// Let the service choose how long a notification stays.
constexpr int DEFAULT_EXPIRE_TIMEOUT = -1;
} // namespace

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
    if (!m_center) {
        // With no service there is no capability reply to wait for, so the object counts as ready
        // at once.
        m_ready = true;
        return;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    // Naming the service makes the bus deliver only what the service's own name sends.
    bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("ActionInvoked"), this,
                SLOT(action_invoked(uint, QString)));
    bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("NotificationClosed"), this,
                SLOT(notification_closed(uint, uint)));
    const QDBusMessage query =
        QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(query), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *call) {
                const QDBusPendingReply<QStringList> reply = *call;
                // An error reply leaves both flags false, so bodies go out unescaped and without
                // actions, but the waiting work below still runs.
                if (reply.isValid()) {
                    m_markup = reply.value().contains(QStringLiteral("body-markup"));
                    m_actions = reply.value().contains(QStringLiteral("actions"));
                }
                call->deleteLater();
                // Messages sent meanwhile go out now, with what the service offers.
                m_ready = true;
                // The list is emptied before the loop, so nothing the work does can alter the list
                // being iterated.
                const QList<std::function<void()>> waiting = std::exchange(m_before_ready, {});
                for (const std::function<void()> &work : waiting)
                    work();
            });
}

QRLNotifier::~QRLNotifier() = default;

// Escapes each part before joining, and skips empty ones: an empty subtitle with the text "Done"
// gives just "Done", with no leading line break.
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
    Notification notification;
    notification.title = title;
    notification.subtitle = subtitle;
    notification.text = text;
    notification.kind = kind;
    return notify(notification);
}

QVariant QRLNotifier::notify(const Notification &notification)
{
    if (!QRLPreferences::is_on(QRLPreferences::ShowDesktopNotifications))
        return {};
    if (!m_center) {
        Fallback fallback;
        {
            // Copied under the lock but called outside it, so a fallback may itself call
            // set_fallback without deadlocking.
            const std::lock_guard lock(m_fallback_mutex);
            fallback = m_fallback;
        }
        if (!fallback)
            return {};
        run_on_main([fallback, title = notification.title,
                     body = body_for(notification.subtitle, notification.text, false),
                     kind = notification.kind] { fallback(title, body, kind); });
        return true;
    }
    // The notification is captured by value because the work may run long after the caller's
    // reference has ended. The result is true before the service has answered, so a later refusal
    // is not reported.
    when_ready([this, notification] { enqueue({notification, {}}); });
    return true;
}

// Shares the outbox with notify, so a withdrawal queued behind a notification with the same tag
// runs once that one's id is known.
void QRLNotifier::withdraw(const QString &tag)
{
    if (!m_center || tag.isEmpty())
        return;
    when_ready([this, tag] { enqueue({std::nullopt, tag}); });
}

void QRLNotifier::when_ready(std::function<void()> work)
{
    if (!is_main_thread()) {
        // Queued to this object: dropped if it is gone by then.
        QMetaObject::invokeMethod(
            this, [this, work = std::move(work)]() mutable { when_ready(std::move(work)); },
            Qt::QueuedConnection);
        return;
    }
    if (m_ready)
        work();
    else
        m_before_ready << std::move(work);
}

void QRLNotifier::enqueue(Outgoing outgoing)
{
    m_outbox << std::move(outgoing);
    send_next();
}

// Only a Notify call sets m_in_flight, so withdrawals don't stop the loop. With "withdraw a,
// notify b, notify c" queued, one pass closes a and sends b; c stays until the reply to b calls
// this again.
void QRLNotifier::send_next()
{
    while (!m_in_flight && !m_outbox.isEmpty()) {
        const Outgoing next = m_outbox.takeFirst();
        if (next.notification)
            send(*next.notification);
        else
            close(next.withdrawn);
    }
}

void QRLNotifier::send(const Notification &notification)
{
    QString tag = notification.tag;
    // An untagged message with an action is followed under a tag of its own; other untagged
    // ones are not followed at all.
    if (tag.isEmpty() && notification.on_action)
        tag = QStringLiteral("#%1").arg(++m_untagged);

    QDBusMessage message =
        QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
    const Urgency urgency =
        notification.kind == Kind::Error ? Urgency::Critical : notification.urgency;
    QVariantMap hints;
    // The urgency hint has to travel as a D-Bus byte; a plain int would be marshalled as a
    // different type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(urgency)));
    if (!notification.category.isEmpty())
        hints.insert(QStringLiteral("category"), notification.category);
    if (notification.transient)
        hints.insert(QStringLiteral("transient"), true);
    QStringList actions;
    if (m_actions.load() && notification.on_action) {
        // The service expects a flat list of alternating keys and labels. Actions open/"Open" and
        // show/"Show" become default, "Open", open, "Open", show, "Show". A click on the
        // notification itself therefore reaches on_action as "default", not as "open".
        for (qsizetype i = 0; i < notification.actions.size(); ++i) {
            const Action &action = notification.actions.at(i);
            // The first also answers a click on the notification itself.
            if (i == 0 && action.key != DEFAULT_ACTION)
                actions << DEFAULT_ACTION << action.label;
            actions << action.key << action.label;
        }
    }
    // Looked up at sending time, when the previous reply has already been recorded. An unknown tag
    // yields a default Shown with id 0, which asks for a new notification.
    const uint replaces = tag.isEmpty() ? 0 : m_shown.value(tag).id;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    message << APP_NAME << replaces << QString() << notification.title
            << body_for(notification.subtitle, notification.text, m_markup.load()) << actions
            << hints << int(DEFAULT_EXPIRE_TIMEOUT);
    m_in_flight = true;
    auto *watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, tag, on_action = notification.on_action](QDBusPendingCallWatcher *call) {
                const QDBusPendingReply<uint> reply = *call;
                call->deleteLater();
                m_in_flight = false;
                if (!tag.isEmpty()) {
                    const uint id = reply.isValid() ? reply.value() : 0;
                    Shown &shown = m_shown[tag];
                    // The service may answer with a new id instead of reusing the old one. If
                    // "sync" was 7 and the reply is 9, the entry for 7 goes, so a late signal
                    // about 7 can't touch the new notification.
                    if (shown.id != 0 && shown.id != id)
                        m_tags.remove(shown.id);
                    shown = {id, on_action};
                    if (id != 0)
                        m_tags.insert(id, tag);
                    else
                        m_shown.remove(tag); // refused: nothing of it is on the screen
                }
                // Also reached after an error reply, so one failed call doesn't hold up the rest
                // of the outbox.
                send_next();
            });
}

void QRLNotifier::close(const QString &tag)
{
    const auto it = m_shown.constFind(tag);
    if (it == m_shown.constEnd())
        return;
    QDBusMessage message = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE,
                                                          QStringLiteral("CloseNotification"));
    message << it->id;
    // Sent without waiting for a reply. Both maps forget the notification right away, so the next
    // message with this tag goes out as a new one, and the closing signal that follows finds
    // nothing to remove.
    QDBusConnection::sessionBus().send(message);
    m_tags.remove(it->id);
    m_shown.erase(it);
}

void QRLNotifier::action_invoked(uint id, const QString &key)
{
    const auto tag = m_tags.constFind(id);
    if (tag == m_tags.constEnd())
        return; // not one of ours, or no longer on the screen
    // A copy, because the callback may withdraw its own tag, which erases the entry holding the
    // original.
    const std::function<void(const QString &)> on_action = m_shown.value(*tag).on_action;
    if (on_action)
        on_action(key);
}

void QRLNotifier::notification_closed(uint id, uint reason)
{
    Q_UNUSED(reason);
    // Gone from the screen (expired, dismissed, or taken off here): the next message with its
    // tag is a new one.
    const QString tag = m_tags.take(id);
    // The entry is removed only if it still carries this id, so a newer notification under the
    // same tag keeps its record.
    if (!tag.isEmpty() && m_shown.value(tag).id == id)
        m_shown.remove(tag);
}
