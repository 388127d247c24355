#pragma once

#include "QRLNotificationPolicy.h"
#include "QRLUserEvent.h"

#include <QCoreApplication>
#include <QString>
#include <optional>

class QRLNotifier;

// The one place where what happened becomes what the user is told: the tasks and the menus
// report typed events (QRLUserEvent); this class words them and decides whether they are shown,
// and shows them through the desktop notifier (QRLNotifier, which also honours the
// "show_desktop_notifications" preference). The parts that see the events never compose a
// notification themselves.
//
// When an event is told, what it replaces or withdraws and what it offers to do is the rule of
// QRLNotificationPolicy (quiet routine success, loud and once for what needs the user, errors
// withdrawn when they clear); this class applies it. Each box has one notification per kind,
// updated in place; the preference "notify_every_sync" makes every completed run news.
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
    // The label of an action's button ("Review…", "Resolve…", "Open").
    static QString action_label(QRLNotificationPolicy::Action action);
    // The notifier's tag of a box's notification in a slot: the same box and slot, the same tag.
    static QString tag_for(const QString &box, QRLNotificationPolicy::Slot slot);

private:
    QRLNotificationPolicy m_policy;
};
