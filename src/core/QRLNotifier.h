#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>
#include <functional>
#include <mutex>

// Desktop notifications through the session bus's notification service
// (org.freedesktop.Notifications). Without that service there is no notification centre, and
// messages go to the fallback the application installs (the tray icon's balloon, or a dialog for
// errors) so that no failure goes unseen; without a fallback they are dropped. The
// "show_desktop_notifications" preference is read at every call. notify may be called from any
// thread and never waits for the bus.
class QRLNotifier : public QObject
{
    Q_OBJECT

public:
    static inline const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString APP_NAME = QStringLiteral("Quarlo");

    enum class Kind {
        Information,
        Error, // something failed: sent as critical, and never dropped for want of a service
    };
    // Shows a message without a notification service; runs on the main thread.
    using Fallback = std::function<void(const QString &title, const QString &body, Kind kind)>;

    // Looks the service up on the session bus once (running or activatable).
    explicit QRLNotifier(QObject *parent = nullptr);
    ~QRLNotifier() override;

    // True when a notification service was found at construction.
    bool has_notification_center() const { return m_center; }
    // Looks for a notification service on the session bus now (running or activatable).
    static bool find_notification_center();
    // True once the service has said it reads markup in bodies (asked at construction).
    bool reads_markup() const { return m_markup.load(); }

    // Sends one notification: the title is the summary, the subtitle and the text (each when
    // present) form the body, one per line. Returns true once the message is on its way (to the
    // service or the fallback), or none (an invalid QVariant) when nothing was sent.
    QVariant notify(const QString &title, const QString &subtitle = {}, const QString &text = {},
                    Kind kind = Kind::Information);
    // An error: the title names what it is about, the text says what failed.
    QVariant notify_error(const QString &title, const QString &text)
    {
        return notify(title, QString(), text, Kind::Error);
    }

    // Where messages go while there is no notification service (any thread may call it).
    void set_fallback(Fallback fallback);

    // The body as sent: subtitle and text joined by a line break, escaped when the service
    // reads markup.
    static QString body_for(const QString &subtitle, const QString &text, bool markup);

private:
    bool m_center = false;
    mutable std::mutex m_fallback_mutex;
    Fallback m_fallback;
    // The service interprets markup in bodies ("body-markup" capability): learnt asynchronously.
    std::atomic<bool> m_markup{false};
};
