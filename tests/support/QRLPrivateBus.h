#pragma once

// QRLPrivateBus: a session bus of the test's own (a dbus-daemon started here), so that what the
// test registers or launches does not meet other tests running beside it, and that the machine's
// own D-Bus services (a notification daemon) are never activated on it (session-bus.conf).
//
//   QRLPrivateBus bus;
//   QVERIFY2(bus.start(), qPrintable(bus.error()));  // before any D-Bus use in the process
//   ... processes started from now on inherit DBUS_SESSION_BUS_ADDRESS ...

#include <QProcess>
#include <QString>
#include <memory>

class QRLPrivateBus
{
public:
    QRLPrivateBus() = default;
    ~QRLPrivateBus(); // stops the daemon
    QRLPrivateBus(const QRLPrivateBus &) = delete;
    QRLPrivateBus &operator=(const QRLPrivateBus &) = delete;

    // Starts the daemon and points DBUS_SESSION_BUS_ADDRESS at it. False with error() set when
    // it cannot.
    bool start();
    QString error() const { return m_error; }
    QString address() const { return m_address; }
    // The daemon's process id (a child of the test).
    qint64 pid() const { return m_bus ? m_bus->processId() : 0; }

private:
    std::unique_ptr<QProcess> m_bus;
    QString m_address;
    QString m_error;
};
