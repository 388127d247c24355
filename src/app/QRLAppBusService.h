#pragma once

#include <QObject>
#include <functional>

// The running instance's side of the app's session-bus service (QRLAppBus): the object at
// QRLAppBus::PATH and the service name. claim() decides whether this process is the one
// instance of the session; a later launch finds the name taken and asks this one to show
// itself instead. Methods are slots named as on the bus; each one is a typed call of
// QRLAppBusClient.
class QRLAppBusService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.quarlo.Quarlo")

public:
    enum class Claim {
        Owned,          // this process is the instance of the session
        AlreadyRunning, // another process owns the name
        NoBus,          // no session bus: nothing can be enforced, the app runs
    };

    // `show` brings the app to the front when another program asks for it.
    explicit QRLAppBusService(std::function<void()> show);
    ~QRLAppBusService() override;

    // Registers the object, then the name (never queued, never replaced). The object carries
    // its own slots and the interfaces of adaptors made on it (QDBusAbstractAdaptor).
    Claim claim();
    // Whether claim() made this process the instance.
    bool owned() const { return m_registered; }

public Q_SLOTS:
    // Named as on the bus, where other launches of the app call it.
    void Show(); // NOLINT(readability-identifier-naming)

private:
    std::function<void()> m_show;
    bool m_registered = false;
};
