#pragma once

#include "QRLUserEvent.h"

#include <QCoreApplication>
#include <QHash>
#include <QString>
#include <optional>

class QRLNotifier;

// The one place where what happened becomes what the user is told: the tasks and the menus
// report typed events (QRLUserEvent); this class words them and decides whether they are shown,
// and shows them through the desktop notifier (QRLNotifier, which also honours the
// "show_desktop_notifications" preference). The parts that see the events never compose a
// notification themselves.
//
// Rules:
// - A tunnel error is told once per new message: neither a chatty client nor a client that
//   fails the same way at every restart floods the desktop. Established or stopped on purpose,
//   the next error is told again.
//
// Main thread.
class QRLAppNotifier
{
    Q_DECLARE_TR_FUNCTIONS(QRLAppNotifier)

public:
    struct Message
    {
        QString title;
        QString subtitle;
        QString text;
        bool operator==(const Message &) const = default;
    };

    // The notifier of qrl_app() at each event (none: nothing is shown).
    QRLAppNotifier() = default;

    // Decides and, when the event is to be told, shows it. Returns what was shown.
    std::optional<Message> report(const QRLUserEvent &event);

    // The words for an event, none for events that are never told.
    static std::optional<Message> message_for(const QRLUserEvent &event);

private:
    bool should_tell(const QRLUserEvent &event);

    // Per box: the tunnel error last told.
    QHash<QString, QString> m_told_tunnel_error;
};
