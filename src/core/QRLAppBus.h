#pragma once

#include <QString>
#include <chrono>

// The app's own service on the session bus: one running instance per session owns the name;
// other programs (a second launch, a command-line tool) reach it through QRLAppBusClient.
namespace QRLAppBus {
inline const QString SERVICE = QStringLiteral("io.quarlo.Quarlo");
inline const QString PATH = QStringLiteral("/io/quarlo/Quarlo");
inline const QString INTERFACE = QStringLiteral("io.quarlo.Quarlo");

// Registers QtDBus's own types (QDBusMessage, QDBusError, ...) on the calling thread. QtDBus
// registers them lazily, on whichever thread first needs one: the bus's own thread may then look
// a type up while the main thread is still registering it, which prints "Trying to construct an
// instance of an invalid type" and loses what it was converting. Call once on the main thread
// before the first use of a bus.
void register_types();
} // namespace QRLAppBus

// Calls on the running instance. Each call waits at most `timeout` for the answer.
class QRLAppBusClient
{
public:
    explicit QRLAppBusClient(std::chrono::milliseconds timeout = std::chrono::seconds(10))
        : m_timeout(timeout)
    {}

    // Whether an instance owns the service name now.
    bool instance_running() const;
    // Asks the running instance to show itself (its menu, or the window it is in). False with
    // error() set when no instance answered.
    bool show();

    QString error() const { return m_error; }

private:
    bool call(const QString &method);

    std::chrono::milliseconds m_timeout;
    QString m_error;
};
