#pragma once

// QRLNotificationService: a desktop notification service (org.freedesktop.Notifications) on a
// private session bus of the test process, which records every notification it is sent.
//
//   QRLNotificationService notifications;
//   QVERIFY2(notifications.start(), qPrintable(notifications.error()));  // before any D-Bus use
//   ... code under test notifies ...
//   QTRY_COMPARE(notifications.bodies(), QStringList{"Port forwarding connection established."});
//
// The bus is the test's own (a dbus-daemon started here), so tests running side by side do not
// receive each other's notifications. The service is on a connection of its own, so the app's
// calls and the service's signals travel through the bus as with a real desktop.
//
// Besides the history it keeps what is on the screen as a notification server does: a Notify
// with the id of a shown one (replaces_id) updates it in place, CloseNotification takes it off.
// invoke_action() is the user clicking one of its actions (ActionInvoked, then
// NotificationClosed as for any notification that is not resident).

#include "QRLPrivateBus.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>

class QRLNotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notification
    {
        uint id = 0;
        QString app_name;
        QString summary;
        QString body;
        uint replaces_id = 0;
        QStringList actions; // key, label, key, label, ...
        QVariantMap hints;
    };

    QRLNotificationService();
    ~QRLNotificationService() override; // leaves the bus

    // Starts the private bus, points DBUS_SESSION_BUS_ADDRESS at it and registers the service.
    // Call before anything in the process uses the session bus.
    bool start();
    // Registers on the session bus the process already has (one shared with a keyring and with
    // another process that notifies, such as the app an end-to-end test starts).
    bool start_on_session_bus();
    QString error() const { return m_error; }
    // The private bus daemon's process id (a child of the test).
    qint64 bus_pid() const { return m_bus ? m_bus->pid() : 0; }

    // Every Notify call, in order.
    QList<Notification> notifications() const { return m_notifications; }
    QStringList summaries() const;
    QStringList bodies() const;
    // Forgets the history (what is on the screen stays).
    void clear() { m_notifications.clear(); }
    // What is on the screen now, oldest first.
    QList<Notification> on_screen() const { return m_on_screen; }
    QStringList bodies_on_screen() const;
    // What GetCapabilities answers ("body" and "actions" unless set).
    void set_capabilities(const QStringList &capabilities) { m_capabilities = capabilities; }
    // Takes the service's name off the bus (false), as when a desktop's daemon ends, or puts
    // it back (true).
    bool set_registered(bool registered);
    // The user picks an action of a notification on the screen; false when it is not there.
    bool invoke_action(uint id, const QString &key);

public Q_SLOTS:
    // The service's methods, as D-Bus calls them.
    uint Notify(const QString &app_name, uint replaces_id, const QString &app_icon,
                const QString &summary, const QString &body, const QStringList &actions,
                const QVariantMap &hints, int expire_timeout);
    QStringList GetCapabilities();
    void CloseNotification(uint id);
    QString GetServerInformation(QString &vendor, QString &version, QString &spec_version);

Q_SIGNALS:
    void notified();

private:
    void send_signal(const QString &name, const QVariantList &arguments);

    std::unique_ptr<QRLPrivateBus> m_bus;
    QString m_connection_name;
    QList<Notification> m_notifications;
    QList<Notification> m_on_screen;
    uint m_last_id = 0;
    QStringList m_capabilities{QStringLiteral("body"), QStringLiteral("actions")};
    QString m_error;
};
