/*
 * Forwards TCP connections to a local port, passing requests on at once and holding each piece of
 * the answer back for a set delay. Every accepted client is paired with its own upstream socket
 * and a queue of held chunks with due times. Arriving answers join the queue, a timer set for the
 * first chunk flushes what is due, and the pair ends when the client disconnects.
 */
#include "QRLDelayingProxy.h"

#include <QTimer>
#include <algorithm>

QRLDelayingProxy::QRLDelayingProxy(QObject *parent) : QObject(parent)
{
    m_clock.start();
    connect(&m_server, &QTcpServer::newConnection, this, &QRLDelayingProxy::accept);
}

QRLDelayingProxy::~QRLDelayingProxy()
{
    m_server.close();
    for (Pair *pair : std::as_const(m_pairs)) {
        for (QTcpSocket *socket : {pair->client.data(), pair->upstream.data()}) {
            if (socket) {
                // Cuts the signals first: abort() would otherwise emit disconnected and run
                // close_pair(), which changes the list this loop walks.
                socket->disconnect(this);
                socket->abort();
                delete socket;
            }
        }
        delete pair;
    }
}

bool QRLDelayingProxy::start(quint16 upstream_port)
{
    m_upstream_port = upstream_port;
    // Port 0 lets the system choose a free port, so host() gives a usable address only after this
    // has succeeded.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString QRLDelayingProxy::host() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

// Counts only answer bytes still in the queues, not those already written to a client socket.
qint64 QRLDelayingProxy::pending_bytes() const
{
    qint64 bytes = 0;
    for (const Pair *pair : m_pairs)
        for (const Chunk &chunk : pair->held)
            bytes += chunk.data.size();
    return bytes;
}

void QRLDelayingProxy::accept()
{
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        auto *pair = new Pair;
        m_pairs.append(pair);
        pair->client = client;
        pair->upstream = new QTcpSocket(this);
        client->setParent(this);
        QTcpSocket *upstream = pair->upstream;
        // Requests go through at once (buffered until the upstream connection is up).
        connect(client, &QTcpSocket::readyRead, this, [pair] {
            if (pair->upstream)
                pair->upstream->write(pair->client->readAll());
        });
        // Picks up request bytes that are still unread in the client socket once the upstream
        // connection is up.
        connect(upstream, &QTcpSocket::connected, this, [pair] {
            if (pair->client && pair->client->bytesAvailable())
                pair->upstream->write(pair->client->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, this, [this, pair] {
            pair->held.append({now() + m_delay, pair->upstream->readAll()});
            schedule(pair);
        });
        // The server's close is passed on after the answers before it.
        connect(upstream, &QTcpSocket::disconnected, this, [this, pair] {
            pair->upstream_closed = true;
            flush(pair);
        });
        connect(client, &QTcpSocket::disconnected, this, [this, pair] { close_pair(pair); });
        upstream->connectToHost(QHostAddress::LocalHost, m_upstream_port);
    }
}

void QRLDelayingProxy::schedule(Pair *pair)
{
    if (pair->held.isEmpty())
        return;
    // The wait runs to the due time of the oldest chunk: due at 700 and now 500 gives 200 ms. An
    // overdue chunk gives 0, not a negative wait.
    const auto wait = std::max(std::chrono::milliseconds(0), pair->held.first().due - now());
    QTimer::singleShot(wait, this, [this, pair] {
        // The pair may have been closed and deleted while the timer ran, so its pointer is looked
        // up before it is used.
        if (m_pairs.contains(pair))
            flush(pair);
    });
}

void QRLDelayingProxy::flush(Pair *pair)
{
    const std::chrono::milliseconds at = now();
    // Stops at the first chunk not yet due, which keeps the answer in order even if a later chunk
    // has an earlier due time.
    while (!pair->held.isEmpty() && pair->held.first().due <= at) {
        const Chunk chunk = pair->held.takeFirst();
        if (pair->client)
            pair->client->write(chunk.data);
    }
    if (!pair->held.isEmpty()) {
        schedule(pair);
        return;
    }
    // Reached only with an empty queue, so the client gets the whole answer before the close. This
    // comes last because the disconnect can lead to close_pair(), which deletes the pair.
    if (pair->upstream_closed && pair->client)
        pair->client->disconnectFromHost();
}

void QRLDelayingProxy::close_pair(Pair *pair)
{
    // Removing the pair from the list first makes a second call for it return here instead of
    // deleting it twice.
    if (!m_pairs.removeOne(pair))
        return;
    for (QTcpSocket *socket : {pair->client.data(), pair->upstream.data()}) {
        if (socket) {
            socket->disconnect(this);
            socket->abort();
            // Deletion is deferred because this runs inside a signal of the client socket.
            socket->deleteLater();
        }
    }
    delete pair;
}
