#pragma once

#include <QList>
#include <QString>

// The TCP sockets in the listening state of a Linux process table, read from the text of
// /proc/net/tcp and /proc/net/tcp6 (one header line, then one line per socket:
// "sl local_address rem_address st ... uid timeout inode"). Used for this computer's own ports
// (who holds a port a forward needs) and for a box's (which ports a program started listening
// on), where the same text arrives over ssh.
namespace QRLListeningSockets {

struct Socket
{
    QString address; // "127.0.0.1", "::1", "0.0.0.0", "::", ...
    int port = 0;
    qint64 uid = -1;
    quint64 inode = 0;

    bool operator==(const Socket &other) const = default;
};

// The listening sockets among the lines; lines of any other form (headers, other states,
// garbage) are left out.
QList<Socket> parse(const QString &text);

// Whether the address is a loopback or wildcard one, i.e. one a forward from this computer can
// reach ("127.0.0.1", "::1", "0.0.0.0", "::", and the IPv4-mapped forms).
bool reachable_through_loopback(const QString &address);

} // namespace QRLListeningSockets
