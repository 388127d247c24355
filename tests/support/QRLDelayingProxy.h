#pragma once

// QRLDelayingProxy: a TCP relay on loopback in front of a server (the dev service), for tests of
// answers that arrive late. What the client sends reaches the server at once; what the server
// answers is handed to the client only `delay` after it arrived at the proxy, so a test can
// act (sign out, sign in again) while an answer is on its way.
//
//   QRLDelayingProxy proxy;
//   QVERIFY(proxy.start(service.http_port()));
//   settings.host = proxy.host();     // the app talks to the service through the proxy
//   proxy.set_delay(std::chrono::seconds(2));
//   ...
//   QTRY_VERIFY(proxy.pending_bytes() == 0); // every held answer has been handed on

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>

class QRLDelayingProxy : public QObject
{
    Q_OBJECT

public:
    explicit QRLDelayingProxy(QObject *parent = nullptr);
    ~QRLDelayingProxy() override;

    // Listens on 127.0.0.1 (port chosen by the system) and relays to 127.0.0.1:upstream_port.
    bool start(quint16 upstream_port);
    QString host() const; // "http://127.0.0.1:<port>"

    // Delay for answers that arrive from now on (0: none).
    void set_delay(std::chrono::milliseconds delay) { m_delay = delay; }
    // Bytes of answers held back right now.
    qint64 pending_bytes() const;

private:
    struct Chunk
    {
        std::chrono::milliseconds due; // on m_clock
        QByteArray data;
    };
    struct Pair
    {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        QList<Chunk> held; // server to client, oldest first
        bool upstream_closed = false;
    };

    void accept();
    void flush(Pair *pair);
    void schedule(Pair *pair);
    void close_pair(Pair *pair);
    std::chrono::milliseconds now() const { return std::chrono::milliseconds(m_clock.elapsed()); }

    QTcpServer m_server;
    quint16 m_upstream_port = 0;
    std::chrono::milliseconds m_delay{0};
    QElapsedTimer m_clock;
    QList<Pair *> m_pairs;
};
