#pragma once

// A server run in a dev service box over ssh, for tests of forwards into the box: it listens on
// the box's 127.0.0.1 at the given ports (0: one the box chooses), prints them on one line,
// greets each connection ("hello from the box\n" unless told otherwise) and echoes; it ends
// when its session's input ends.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTest>

#include <chrono>

namespace QRLBoxEchoServer {

inline const char *const SCRIPT = R"(import os, socket, sys, threading
ports, greeting = sys.argv[1].split(","), sys.argv[2].encode()
servers = []
for port in ports:
    s = socket.socket()
    s.bind(("127.0.0.1", int(port)))
    s.listen(8)
    servers.append(s)
print(" ".join(str(s.getsockname()[1]) for s in servers), flush=True)
def serve(c):
    c.sendall(greeting + b"\n")
    while True:
        d = c.recv(4096)
        if not d:
            break
        c.sendall(d)
    c.close()
def accept(s):
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
for s in servers:
    threading.Thread(target=accept, args=(s,), daemon=True).start()
sys.stdin.read()
os._exit(0)
)";

// The arguments of ssh that log into the box at `ssh_port` as `login` with the key and run the
// server there, on the ports.
inline QStringList ssh_arguments(const QString &key_path, int ssh_port, const QString &login,
                                 const QList<quint16> &ports = {0},
                                 const QString &greeting = QStringLiteral("hello from the box"))
{
    QStringList port_texts;
    for (quint16 port : ports)
        port_texts << QString::number(port);
    return {"-F",
            "/dev/null",
            "-i",
            key_path,
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "BatchMode=yes",
            "-p",
            QString::number(ssh_port),
            login + "@127.0.0.1",
            QStringLiteral("exec python3 -u -c \"$(echo %1 | base64 -d)\" %2 '%3'")
                .arg(QString::fromLatin1(QByteArray(SCRIPT).toBase64()),
                     port_texts.join(QLatin1Char(',')), greeting)};
}

// What a connection to the port answers within `wait` after `send` (until expected_size bytes
// or the connection ends).
inline QByteArray exchange(const QHostAddress &address, quint16 port, const QByteArray &send,
                           int expected_size, std::chrono::milliseconds wait)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(int(wait.count())))
        return "(no connection: " + socket.errorString().toUtf8() + ")";
    socket.write(send);
    QByteArray received;
    (void)QTest::qWaitFor(
        [&] {
            received += socket.readAll();
            return received.size() >= expected_size ||
                   socket.state() != QAbstractSocket::ConnectedState;
        },
        int(wait.count()));
    return received;
}

} // namespace QRLBoxEchoServer
