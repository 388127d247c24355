#pragma once

// A server run in a dev service box over ssh, for tests of forwards into the box: it listens on
// the box's loopback address, prints its port, greets each connection with "hello from the
// box\n" and echoes; it ends when its session's input ends.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTest>

namespace QRLBoxEchoServer {

inline const char *const SCRIPT = R"(import os, socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
def serve(c):
    c.sendall(b"hello from the box\n")
    while True:
        d = c.recv(4096)
        if not d:
            break
        c.sendall(d)
    c.close()
def accept():
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()
os._exit(0)
)";

// The arguments of ssh that log into the box at `ssh_port` as `login` with the key and run the
// server there.
inline QStringList ssh_arguments(const QString &key_path, int ssh_port, const QString &login)
{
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
            QStringLiteral("exec python3 -u -c \"$(echo %1 | base64 -d)\"")
                .arg(QString::fromLatin1(QByteArray(SCRIPT).toBase64()))};
}

// What a connection to the port answers within wait_ms after `send` (until expected_size bytes
// or the connection ends).
inline QByteArray exchange(const QHostAddress &address, quint16 port, const QByteArray &send,
                           int expected_size, int wait_ms)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(wait_ms))
        return "(no connection: " + socket.errorString().toUtf8() + ")";
    socket.write(send);
    QByteArray received;
    (void)QTest::qWaitFor(
        [&] {
            received += socket.readAll();
            return received.size() >= expected_size ||
                   socket.state() != QAbstractSocket::ConnectedState;
        },
        wait_ms);
    return received;
}

} // namespace QRLBoxEchoServer
