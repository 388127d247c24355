#include "QRLAppNotifier.h"

#include "QRLApp.h"
#include "QRLNotifier.h"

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
    case Kind::WatchLimitReached:
        return Message{event.box,
                       {},
                       tr("%1 has more folders than the system lets the app watch, so local "
                          "changes are synced every %2 minutes and on Sync Now. To sync them as "
                          "they happen, raise the limit: %3")
                           // One multi-argument arg(): a folder named "100%2" stays as it is.
                           .arg(event.folder, QString::number(event.sync_minutes),
                                QStringLiteral("sudo sysctl fs.inotify.max_user_watches=524288"))};
    case Kind::BoxActionFailed:
        return Message{event.box, {}, event.reason};
    case Kind::NoSystemTray:
        return Message{QStringLiteral("Quarlo"),
                       {},
                       tr("Your desktop has no system tray, so the Quarlo menu is shown in a "
                          "small window.")};
    }
    return std::nullopt;
}

bool QRLAppNotifier::should_tell(const QRLUserEvent &event)
{
    using Kind = QRLUserEvent::Kind;
    switch (event.kind) {
    case Kind::TunnelEstablished:
    case Kind::TunnelStopped:
        m_told_tunnel_error.remove(event.box);
        return event.kind == Kind::TunnelEstablished;
    case Kind::TunnelFailed: {
        QString &told = m_told_tunnel_error[event.box];
        if (event.reason.isEmpty() || told == event.reason)
            return false;
        told = event.reason;
        return true;
    }
    default:
        return true;
    }
}

std::optional<QRLAppNotifier::Message> QRLAppNotifier::report(const QRLUserEvent &event)
{
    if (!should_tell(event))
        return std::nullopt;
    const std::optional<Message> message = message_for(event);
    QRLAppInterface *app = qrl_app();
    QRLNotifier *notifier = app ? app->notifier() : nullptr;
    // Failures are shown even where the desktop has no notification service.
    using Kind = QRLUserEvent::Kind;
    const bool failure = event.kind == Kind::TunnelFailed || event.kind == Kind::SyncFailed ||
                         event.kind == Kind::BoxActionFailed;
    if (!message || !notifier ||
        !notifier
             ->notify(message->title, message->subtitle, message->text,
                      failure ? QRLNotifier::Kind::Error : QRLNotifier::Kind::Information)
             .isValid())
        return std::nullopt;
    return message;
}
