#pragma once

// QRLNotificationService: a desktop notification service (org.freedesktop.Notifications) on the
// test's session bus, which records every notification it is sent.
//
//   QRLNotificationService notifications;
//   QVERIFY2(notifications.start(), qPrintable(notifications.error()));
//   ... code under test notifies ...
//   QTRY_COMPARE(notifications.bodies(), QStringList{"Port forwarding connection established."});
//
// A test that owns the name must have the bus to itself, or tests running side by side would
// receive each other's notifications and see the name come and go: start() refuses unless the
// test was registered with OWN_BUS (quarlo_add_test), which runs it on a session bus of its own.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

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

    // Registers the service on the test's own session bus.
    bool start();
    QString error() const { return m_error; }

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
    QList<Notification> m_notifications;
    QString m_error;
};
