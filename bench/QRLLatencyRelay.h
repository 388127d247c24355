#pragma once

// A TCP relay on loopback that holds every byte back for a fixed delay in each direction, so
// that a benchmark can put a box "far away" (25 ms each way: a 50 ms round trip) without netem:
// a client connects to port(), the relay connects to the target and passes the data on, in
// order, each chunk once its delay has passed. It runs on a thread of its own, so that the
// delays hold however busy the benchmark's own thread is.

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QQueue>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <future>
#include <memory>

class QRLLatencyRelay
{
public:
    QRLLatencyRelay(quint16 target_port, std::chrono::milliseconds delay)
    {
        std::promise<quint16> listening;
        std::future<quint16> port = listening.get_future();
        m_thread.start();
        QObject *context = new QObject;
        context->moveToThread(&m_thread);
        m_context = context;
        QMetaObject::invokeMethod(context, [this, context, target_port, delay, &listening] {
            auto *server = new QTcpServer(context);
            QObject::connect(server, &QTcpServer::newConnection, context,
                             [server, context, target_port, delay] {
                                 while (QTcpSocket *client = server->nextPendingConnection())
                                     pair(client, target_port, delay, context);
                             });
            server->listen(QHostAddress::LocalHost, 0);
            listening.set_value(server->serverPort());
        });
        m_port = port.get();
    }
    ~QRLLatencyRelay()
    {
        QMetaObject::invokeMethod(
            m_context, [context = m_context] { delete context; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    QRLLatencyRelay(const QRLLatencyRelay &) = delete;
    QRLLatencyRelay &operator=(const QRLLatencyRelay &) = delete;

    quint16 port() const { return m_port; }

private:
    // One direction: what `from` sends reaches `to` `delay` later.
    struct Lane : QObject
    {
        Lane(QTcpSocket *from, QTcpSocket *to, std::chrono::milliseconds delay, QObject *parent)
            : QObject(parent), m_to(to), m_delay(delay)
        {
            m_clock.start();
            m_timer.setSingleShot(true);
            m_timer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&m_timer, &QTimer::timeout, this, &Lane::deliver);
            QObject::connect(from, &QTcpSocket::readyRead, this, [this, from] {
                m_queue.enqueue({m_clock.elapsed() + m_delay.count(), from->readAll()});
                if (!m_timer.isActive())
                    deliver();
            });
        }
        void deliver()
        {
            const qint64 now = m_clock.elapsed();
            while (!m_queue.isEmpty() && m_queue.head().first <= now)
                if (m_to)
                    m_to->write(m_queue.dequeue().second);
                else
                    m_queue.dequeue();
            if (!m_queue.isEmpty())
                m_timer.start(int(m_queue.head().first - now));
        }
        QPointer<QTcpSocket> m_to;
        std::chrono::milliseconds m_delay;
        QElapsedTimer m_clock;
        QTimer m_timer;
        QQueue<QPair<qint64, QByteArray>> m_queue;
    };

    static void pair(QTcpSocket *client, quint16 target_port, std::chrono::milliseconds delay,
                     QObject *context)
    {
        auto *target = new QTcpSocket(context);
        client->setParent(context);
        new Lane(client, target, delay, client);
        new Lane(target, client, delay, target);
        // A side that closes closes the other once what it sent has gone through.
        const auto close_later = [delay](QTcpSocket *other) {
            QTimer::singleShot(delay + std::chrono::milliseconds(5), other, [other] {
                other->disconnectFromHost();
                other->deleteLater();
            });
        };
        QObject::connect(client, &QTcpSocket::disconnected, target, [target, client, close_later] {
            close_later(target);
            client->deleteLater();
        });
        QObject::connect(target, &QTcpSocket::disconnected, client, [target, client, close_later] {
            close_later(client);
            target->deleteLater();
        });
        target->connectToHost(QHostAddress::LocalHost, target_port);
    }

    QThread m_thread;
    QObject *m_context = nullptr;
    quint16 m_port = 0;
};
