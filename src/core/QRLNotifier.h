#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

// Desktop notifications through the session bus's notification service
// (org.freedesktop.Notifications). Without that service there is no notification centre, and
// messages go to the fallback the application installs (the tray icon's balloon, or a dialog for
// errors) so that no failure goes unseen; without a fallback they are dropped. The
// "show_desktop_notifications" preference is read at every call. notify and withdraw may be
// called from any thread and never wait for the bus.
//
// A notification with a tag takes the place of the last one with that tag (the service's
// replaces_id), and withdraw(tag) takes it off the screen (CloseNotification). Calls reach the
// service one at a time, in order, each once the last has been answered, so a message always
// knows the id of the one it replaces. Hints the service does not know are ignored by it;
// actions are sent only to a service that offers them ("actions" capability), and its
// ActionInvoked signal, from the service's own bus name, runs the notification's on_action on
// the main thread.
class QRLNotifier : public QObject
{
    Q_OBJECT

public:
    static inline const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString APP_NAME = QStringLiteral("Quarlo");
    // The key of the action a click on the notification itself runs.
    static inline const QString DEFAULT_ACTION = QStringLiteral("default");

    enum class Kind {
        Information,
        Error, // something failed: sent as critical, and never dropped for want of a service
    };
    enum class Urgency { Low = 0, Normal = 1, Critical = 2 }; // the "urgency" hint's values
    // Shows a message without a notification service; runs on the main thread.
    using Fallback = std::function<void(const QString &title, const QString &body, Kind kind)>;

    struct Action
    {
        QString key;
        QString label;
    };
    struct Notification
    {
        QString title;
        QString subtitle;
        QString text;
        Kind kind = Kind::Information;
        Urgency urgency = Urgency::Normal; // Kind::Error is always critical
        QString tag;            // replaces the last notification with the same tag; empty: none
        QString category;       // the "category" hint ("transfer.complete", ...), or empty
        bool transient = false; // the "transient" hint: not kept in the history
        // Offered where the service supports actions; a click on the notification runs the
        // first. on_action gets the key of the one the user chose.
        QList<Action> actions;
        std::function<void(const QString &key)> on_action;
    };

    // Looks the service up on the session bus once (running or activatable).
    explicit QRLNotifier(QObject *parent = nullptr);
    ~QRLNotifier() override;

    // True when a notification service was found at construction.
    bool has_notification_center() const { return m_center; }
    // Looks for a notification service on the session bus now (running or activatable).
    static bool find_notification_center();
    // True once the service has said it reads markup in bodies (asked at construction).
    bool reads_markup() const { return m_markup.load(); }
    // True once the service has said it offers actions (asked at construction).
    bool offers_actions() const { return m_actions.load(); }

    // Sends one notification: the title is the summary, the subtitle and the text (each when
    // present) form the body, one per line. Returns true once the message is on its way (to the
    // service or the fallback), or none (an invalid QVariant) when nothing was sent.
    QVariant notify(const Notification &notification);
    QVariant notify(const QString &title, const QString &subtitle = {}, const QString &text = {},
                    Kind kind = Kind::Information);
    // An error: the title names what it is about, the text says what failed.
    QVariant notify_error(const QString &title, const QString &text)
    {
        return notify(title, QString(), text, Kind::Error);
    }
    // Takes the notification with this tag off the screen, if one is there.
    void withdraw(const QString &tag);

    // Where messages go while there is no notification service (any thread may call it).
    void set_fallback(Fallback fallback);

    // The body as sent: subtitle and text joined by a line break, escaped when the service
    // reads markup.
    static QString body_for(const QString &subtitle, const QString &text, bool markup);

private Q_SLOTS:
    // The service's signals (a D-Bus signal needs a slot named by its signature).
    void action_invoked(uint id, const QString &key);
    void notification_closed(uint id, uint reason);

private:
    // What is on the screen for one tag. Main thread.
    struct Shown
    {
        uint id = 0; // the service's id
        std::function<void(const QString &)> on_action;
    };
    // A call for the service: a notification, or the withdrawal of a tag.
    struct Outgoing
    {
        std::optional<Notification> notification;
        QString withdrawn;
    };

    // Queues a call; the next goes out once the last is answered.
    void enqueue(Outgoing outgoing);
    void send_next();
    void send(const Notification &notification);
    void close(const QString &tag);
    // Runs `work` on the main thread once the service's capabilities are known.
    void when_ready(std::function<void()> work);

    bool m_center = false;
    mutable std::mutex m_fallback_mutex;
    Fallback m_fallback;
    // The service interprets markup in bodies ("body-markup" capability): learnt asynchronously.
    std::atomic<bool> m_markup{false};
    std::atomic<bool> m_actions{false};
    bool m_ready = false;                        // the capabilities are known (main thread)
    QList<std::function<void()>> m_before_ready; // work waiting for them
    QList<Outgoing> m_outbox;                    // calls waiting for the one in flight
    bool m_in_flight = false;                    // a Notify call waits for its answer
    QHash<QString, Shown> m_shown;               // by tag
    QHash<uint, QString> m_tags;                 // tag by the service's id
    quint64 m_untagged = 0;                      // untagged ones get a tag of their own
};
