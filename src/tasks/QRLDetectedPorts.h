#pragma once

#include "QRLPortDetection.h"
#include "QRLSSHTunnel.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <chrono>

class QRLBoxPortWatcher;

// A forward that follows a port a program opened in the box: its local port is the box's port
// when that is free here, else one the system picks.
class QRLDetectedTunnel : public QRLSSHTunnel
{
    Q_OBJECT

public:
    QRLDetectedTunnel(int local_port, int remote_port, QObject *parent)
        : QRLSSHTunnel(local_port, parent), m_remote_port(remote_port)
    {}
    QVariant destination_port() const override { return m_remote_port; }
    int remote_port() const { return m_remote_port; }

private:
    int m_remote_port;
};

// The box's automatic forwarding: watches the box's listening ports while the tunnel client
// runs (QRLBoxPortWatcher), decides which are the user's programs (QRLPortDetection) and keeps
// one QRLDetectedTunnel per such port. changed() tells the owner to bring the forwards in line;
// opened() is said once per port while the app runs, for a notification.
//
// Main thread only.
class QRLDetectedPorts : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        std::chrono::milliseconds interval{1000};    // between two looks at the box's ports
        std::chrono::milliseconds grace{3000};       // a closed port keeps its forward this long
        std::chrono::milliseconds retry_delay{2000}; // after the watching session ended
    };

    // More ports than this at once are not followed (a box listening on thousands of ports must
    // not make as many listeners here).
    static constexpr int MAX_FORWARDS = 64;

    explicit QRLDetectedPorts(const Options &options, QObject *parent = nullptr);
    ~QRLDetectedPorts() override;

    // Automatic forwarding on or off (off: nothing watched, nothing forwarded).
    void set_enabled(bool enabled);
    bool enabled() const { return m_enabled; }
    // The box's ignore list and the ports the user forwards by hand: never followed.
    void set_excluded(const QSet<int> &ports);

    // The tunnel client is logged in: watch through it. unwatch(): it is gone.
    void watch(const QStringList &ssh_options, const QStringList &destination);
    void unwatch();

    // Stops forwarding a detected port until its program ends.
    void dismiss(int remote_port);

    QList<QRLSSHTunnel *> tunnels() const;
    QList<QRLDetectedTunnel *> detected() const { return m_tunnels; }

    // The local port for a box port: the same one when it is free here on every loopback
    // address, else a free one.
    static int local_port_for(int remote_port);

Q_SIGNALS:
    void changed();
    void opened(int remote_port, int local_port);

private:
    void take_snapshot(const QList<QRLListeningSockets::Socket> &sockets, qint64 uid);
    void apply(const QList<QRLPortDetection::Change> &changes);

    QRLPortDetection m_detection;
    QRLBoxPortWatcher *m_watcher;         // child
    QList<QRLDetectedTunnel *> m_tunnels; // children
    QSet<int> m_announced;
    bool m_enabled = true;
    QStringList m_ssh_options;
    QStringList m_destination;
};
