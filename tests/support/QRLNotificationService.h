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
// receive each other's notifications.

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
        QString app_name;
        QString summary;
        QString body;
    };

    QRLNotificationService();
    ~QRLNotificationService() override;

    // Starts the private bus, points DBUS_SESSION_BUS_ADDRESS at it and registers the service.
    // Call before anything in the process uses the session bus.
    bool start();
    QString error() const { return m_error; }
    // The private bus daemon's process id (a child of the test).
    qint64 bus_pid() const { return m_bus ? m_bus->pid() : 0; }

    QList<Notification> notifications() const { return m_notifications; }
    QStringList summaries() const;
    QStringList bodies() const;
    void clear() { m_notifications.clear(); }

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
    std::unique_ptr<QRLPrivateBus> m_bus;
    QList<Notification> m_notifications;
    QString m_error;
};
