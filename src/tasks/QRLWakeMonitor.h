#pragma once

#include <QObject>

// Tells long-lived connections that they are probably dead: the machine woke from sleep or the
// network became reachable again. The platform part (one file per platform) feeds it; anything
// may emit `resumed` (tests do).
class QRLWakeMonitor : public QObject
{
    Q_OBJECT

public:
    // The process-wide monitor, created on first use and attached to the platform's events.
    // Lives as long as the application object (none before it exists).
    static QRLWakeMonitor *instance();

Q_SIGNALS:
    void resumed();

private:
    explicit QRLWakeMonitor(QObject *parent);
    // Wires the platform's sleep and network events to `resumed`.
    void attach_platform();

    // Platform state (reachability last seen).
    bool m_online = true;
};
