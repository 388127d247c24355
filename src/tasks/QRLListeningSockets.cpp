/*
 * Reads the kernel's TCP table as text and keeps the listening sockets whose address, port, uid
 * and inode all parse; other lines are dropped without an error. Addresses come out in the printed
 * form that reachable_through_loopback() takes.
 */
#include "QRLListeningSockets.h"

#include <QHostAddress>
#include <QStringList>
#include <QtEndian>
#include <cstring>

namespace {

constexpr int LISTEN_STATE = 0x0A;

// The kernel prints an address as the hex of its 32-bit words as this machine stores them
// (network byte order in memory, read as native integers).
QString address_from_hex(const QString &hex)
{
    bool ok = false;
    if (hex.size() == 8) {
        // On a little-endian machine "0100007F" is stored as the bytes 7F 00 00 01, which read as
        // big-endian are 127.0.0.1.
        const quint32 word = hex.toUInt(&ok, 16);
        return ok ? QHostAddress(qFromBigEndian(word)).toString() : QString();
    }
    if (hex.size() != 32)
        return {};
    Q_IPV6ADDR bytes;
    for (int i = 0; i < 4; ++i) {
        const quint32 word = hex.mid(i * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return {};
        // The parsed word already lies in memory in network order, as QHostAddress wants it, so it
        // is copied without a swap.
        std::memcpy(bytes.c + i * 4, &word, 4);
    }
    return QHostAddress(bytes).toString();
}

} // namespace

namespace QRLListeningSockets {

QList<Socket> parse(const QString &text)
{
    QList<Socket> sockets;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        const QList<QStringView> fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The inode is the tenth field, and the header's "sl" has no colon.
        if (fields.size() < 10 || !fields.at(0).endsWith(QLatin1Char(':')))
            continue;
        bool ok = false;
        if (fields.at(3).toInt(&ok, 16) != LISTEN_STATE || !ok)
            continue;
        const qsizetype colon = fields.at(1).indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        Socket socket;
        socket.address = address_from_hex(fields.at(1).left(colon).toString());
        // The port is plain hex with no swap: "1F90" is 8080.
        socket.port = fields.at(1).mid(colon + 1).toInt(&ok, 16);
        if (!ok || socket.address.isEmpty() || socket.port <= 0)
            continue;
        socket.uid = fields.at(7).toLongLong(&ok);
        if (!ok)
            continue;
        socket.inode = fields.at(9).toULongLong(&ok);
        if (!ok)
            continue;
        sockets.append(socket);
    }
    return sockets;
}

bool reachable_through_loopback(const QString &address)
{
    QHostAddress host(address);
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    if (mapped)
        host = QHostAddress(v4);
    return host.isLoopback() || host == QHostAddress::AnyIPv4 || host == QHostAddress::AnyIPv6;
}

} // namespace QRLListeningSockets
