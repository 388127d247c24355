/*
 * Runs a dbus-daemon as a child process, reads the address it prints and puts it in the
 * environment, where session bus connections opened later find it. The destructor kills the
 * daemon, also after a failed start.
 */
#include "QRLPrivateBus.h"

QRLPrivateBus::~QRLPrivateBus()
{
    if (m_bus) {
        m_bus->kill();
        m_bus->waitForFinished(5000);
    }
}

bool QRLPrivateBus::start()
{
    m_bus = std::make_unique<QProcess>();
    // The tests' own configuration: no service of the machine is activated on this bus.
    m_bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=" QRL_TEST_BUS_CONFIG), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    if (!m_bus->waitForStarted(10000)) {
        m_error = QStringLiteral("dbus-daemon does not start: ") + m_bus->errorString();
        return false;
    }
    QByteArray address;
    // The address may arrive in pieces, so reading goes on until the newline, a 10 s silence or
    // the daemon's end.
    while (!address.contains('\n') && m_bus->waitForReadyRead(10000))
        address += m_bus->readAllStandardOutput();
    address = address.trimmed();
    if (address.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon printed no address");
        return false;
    }
    m_address = QString::fromUtf8(address);
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    return true;
}
