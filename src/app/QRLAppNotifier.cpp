/*
 * Turns a typed event into the text and attributes of a desktop notification and hands it to the
 * application's notifier. An event goes through report(), which stops at the preference, asks the
 * policy for a decision, withdraws what the decision names and only then words and shows the
 * message. Wording and tags come from static functions that depend on their arguments alone, so
 * they can be checked without an app or a notifier. The policy object is the state kept between
 * events, so events must reach it in the order they happen.
 */
#include "QRLAppNotifier.h"

#include "QRLApp.h"
#include "QRLKernel.h"
#include "QRLNotifier.h"
#include "QRLPreferences.h"

// A kind without words returns nullopt, and report() then shows nothing even if the policy says to
// show it. A new kind therefore needs a case here as well as a rule in the policy.
std::optional<QRLAppNotifier::Message> QRLAppNotifier::message_for(const QRLUserEvent &event)
{
    using Kind = QRLUserEvent::Kind;
    switch (event.kind) {
    case Kind::TunnelEstablished:
        return Message{event.box, {}, tr("Port forwarding connection established.")};
    case Kind::TunnelFailed:
        return Message{event.box, {}, tr("Port Forwarding Error: %1").arg(event.reason)};
    case Kind::TunnelStopped:
        return std::nullopt;
    case Kind::PortDetected: {
        const QString url = QStringLiteral("http://localhost:%1").arg(event.local_port);
        if (event.local_port == event.port)
            return Message{
                event.box, {}, tr("Port %1 in the box is at %2").arg(event.port).arg(url)};
        return Message{event.box,
                       {},
                       tr("Port %1 in the box is at %2 (port %1 is taken on this computer)")
                           .arg(event.port)
                           .arg(url)};
    }
    case Kind::SyncFailed:
        return Message{event.box, {}, tr("File Sync Error: %1").arg(event.reason)};
    case Kind::SyncCompleted:
        return Message{event.box,
                       {},
                       event.items > 1
                           ? tr("Sync Complete: %1 items transferred.").arg(event.items)
                           : tr("Sync Complete: %1 item transferred.").arg(event.items)};
    case Kind::SyncWaiting:
        return Message{event.box, {}, tr("File Sync Paused: %1").arg(event.reason)};
    case Kind::SyncCleared:
    case Kind::SyncChoiceMade:
        return std::nullopt;
    // The count includes the file that is named, hence the minus one: 3 items read as "a.txt and 2
    // more files".
    case Kind::ConflictCopiesMade:
        return Message{
            event.box,
            {},
            event.items > 1
                ? tr("Sync Conflict: %1 and %2 more files were changed here and in the box. The "
                     "box's versions are in place; this computer's are kept as conflict copies.")
                      .arg(event.file, QString::number(event.items - 1))
                : tr("Sync Conflict: %1 was changed here and in the box. The box's version is in "
                     "place; this computer's is kept as a conflict copy.")
                      .arg(event.file)};
    case Kind::WatchLimitReached:
        return Message{event.box,
                       {},
                       tr("%1 has more folders than the system lets the app watch, so local "
                          "changes are synced every %2 minutes and on Sync Now. To sync them as "
                          "they happen, raise the limit: %3")
                           // One multi-argument arg(): a folder named "100%2" stays as it is.
                           .arg(event.folder, QString::number(event.sync_minutes),
                                QStringLiteral("sudo sysctl fs.inotify.max_user_watches=524288"))};
    // The reason is the whole text, with no prefix added, so whoever reports this event must
    // supply a complete, readable message.
    case Kind::BoxActionFailed:
        return Message{event.box, {}, event.reason};
    case Kind::NoSystemTray:
        return Message{QStringLiteral("Quarlo"),
                       {},
                       tr("Your desktop has no system tray, so the Quarlo menu is shown in a "
                          "small window.")};
    }
    // The switch has no default, so a compiler can warn about an unhandled kind; a value outside
    // the enumerators ends here.
    return std::nullopt;
}

QString QRLAppNotifier::action_label(QRLNotificationPolicy::Action action)
{
    using Action = QRLNotificationPolicy::Action;
    switch (action) {
    case Action::None:
        break;
    case Action::ReviewSync:
        return tr("Review…");
    case Action::ResolveSync:
        return tr("Resolve…");
    case Action::OpenUrl:
        return tr("Open");
    }
    return {};
}

QString QRLAppNotifier::tag_for(const QString &box, QRLNotificationPolicy::Slot slot)
{
    // Box "web" and a slot with the value 2 give "web/2". Showing and withdrawing must both build
    // the tag here, or a withdrawal would miss its notification.
    return QStringLiteral("%1/%2").arg(box).arg(int(slot));
}

std::optional<QRLAppNotifier::Message> QRLAppNotifier::report(const QRLUserEvent &event)
{
    using Policy = QRLNotificationPolicy;
    // Switched off, nothing is told and nothing counts as told: switched on again, the user
    // hears of what is still the case.
    if (!QRLPreferences::is_on(QRLPreferences::ShowDesktopNotifications))
        return std::nullopt;
    Policy::Options options;
    options.every_sync = QRLPreferences::is_on(QRLPreferences::NotifyEverySync);
    const Policy::Decision decision = m_policy.decide(event, options);
    QRLAppInterface *app = qrl_app();
    QRLNotifier *notifier = app ? app->notifier() : nullptr;
    if (!notifier)
        return std::nullopt;
    // Done before the message is considered, so an event that has no words of its own, such as
    // TunnelStopped, can still clear an earlier notification.
    for (const Policy::Slot slot : decision.withdraw)
        notifier->withdraw(tag_for(event.box, slot));
    const std::optional<Message> message = decision.show ? message_for(event) : std::nullopt;
    if (!message)
        return std::nullopt;

    QRLNotifier::Notification notification;
    notification.title = message->title;
    notification.subtitle = message->subtitle;
    notification.text = message->text;
    // Failures are shown even where the desktop has no notification service.
    using Kind = QRLUserEvent::Kind;
    const bool failure = event.kind == Kind::TunnelFailed || event.kind == Kind::SyncFailed ||
                         event.kind == Kind::BoxActionFailed;
    notification.kind = failure ? QRLNotifier::Kind::Error : QRLNotifier::Kind::Information;
    switch (decision.urgency) {
    case Policy::Urgency::Low:
        notification.urgency = QRLNotifier::Urgency::Low;
        break;
    case Policy::Urgency::Normal:
        notification.urgency = QRLNotifier::Urgency::Normal;
        break;
    case Policy::Urgency::Critical:
        notification.urgency = QRLNotifier::Urgency::Critical;
        break;
    }
    notification.tag = tag_for(event.box, decision.slot);
    // Without the port in the tag, a second port found in the same box would replace the first
    // one's notification.
    if (decision.slot == Policy::Slot::PortDetected) // each port its own
        notification.tag += QLatin1Char(':') + QString::number(event.port);
    notification.category = decision.category;
    notification.transient = decision.transient;
    if (decision.action != Policy::Action::None) {
        notification.actions = {{QStringLiteral("act"), action_label(decision.action)}};
        // Carries the box's name and the address, not the event: the app finds the box then.
        notification.on_action = [action = decision.action, box = event.box,
                                  url = event.url](const QString &) {
            // With a single button offered, the callback ignores its argument. Both sync actions
            // lead to the box's file sync preferences; the app is looked up again because it may
            // be gone by the time of the click.
            if (action == Policy::Action::OpenUrl) {
                open_url(url);
            } else if (QRLAppInterface *current = qrl_app()) {
                current->open_file_sync_preferences(box);
            }
        };
    }
    // The caller gets the message back only if the notifier accepted it.
    if (!notifier->notify(notification).isValid())
        return std::nullopt;
    return message;
}
