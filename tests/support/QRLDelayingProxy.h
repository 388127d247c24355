#pragma once

// QRLDelayingProxy: a TCP relay on loopback in front of a server (the dev service), for tests of
// answers that arrive late. What the client sends reaches the server at once; what the server
// answers is handed to the client only `delay_ms` after it arrived at the proxy, so a test can
// act (sign out, sign in again) while an answer is on its way.
//
//   QRLDelayingProxy proxy;
//   QVERIFY(proxy.start(service.http_port()));
//   settings.host = proxy.host();     // the app talks to the service through the proxy
//   proxy.set_delay_ms(2000);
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
    void set_delay_ms(int delay_ms) { m_delay_ms = delay_ms; }
    // Bytes of answers held back right now.
    qint64 pending_bytes() const;

private:
    struct Chunk
    {
        qint64 due_ms;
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

    QTcpServer m_server;
    quint16 m_upstream_port = 0;
    int m_delay_ms = 0;
    QElapsedTimer m_clock;
    QList<Pair *> m_pairs;
};
