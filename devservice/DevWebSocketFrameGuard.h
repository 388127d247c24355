#pragma once

// The push port's front door. QtWebSockets accepts client frames that a server must refuse and
// hides them from its users, so every connection is relayed byte for byte to the push server's
// WebSocket server on an internal loopback port, and the relay reads the client's frames on the
// way:
// - a frame the client did not mask: the client gets a close with 1002 and both sides close;
// - a close frame with a code no endpoint may send (below 1000, 1004-1006, 1015, 1016-2999,
//   above 4999): answered with 1002 "Invalid close code <n>", then both sides close;
// - a registered code QtWebSockets does not know (1012-1014): echoed here, then both sides close.
// Everything else, the upgrade handshake included, passes through untouched. A client that reads
// nothing holds the relay back, so the server's own cap on unsent bytes still applies to it.

#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>

class QTcpServer;

class DevWebSocketFrameGuard : public QObject
{
    Q_OBJECT

public:
    explicit DevWebSocketFrameGuard(QObject *parent = nullptr);
    ~DevWebSocketFrameGuard() override;

    // Listens on address:port (0 = let the OS choose) and relays every connection to
    // target_address:target_port. False when the port cannot be bound; see error_string().
    bool listen(const QHostAddress &address, quint16 port, const QHostAddress &target_address,
                quint16 target_port);
    // Stops accepting; relays already open carry on.
    void close();
    bool is_listening() const;
    QHostAddress address() const;
    quint16 port() const;
    QString error_string() const;

    // Relays still open; relay_finished() is emitted as each one goes.
    int relay_count() const { return int(m_relays.size()); }
    // Cuts off every relay at once.
    void abort_all();

    // Whether a connection to the target from this loopback port is one of the relays (anything
    // else reached the internal port directly and must be turned away).
    bool is_relay_port(quint16 port) const;

Q_SIGNALS:
    void relay_finished();

private:
    class Relay;

    void accept_pending();

    QTcpServer *m_listener = nullptr;
    QHostAddress m_target_address;
    quint16 m_target_port = 0;
    QSet<Relay *> m_relays;
};
