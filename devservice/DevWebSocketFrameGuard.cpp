#include "DevWebSocketFrameGuard.h"

#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>
#include <algorithm>

Q_LOGGING_CATEGORY(lcDevFrames, "quarlo.devservice.frames", QtInfoMsg)

namespace {

// Bytes a relay reads ahead for a peer that is slow to take them; past this it stops reading the
// other side, so that a client that reads nothing backs up to the server's own socket.
constexpr qint64 relay_buffer_bytes = 64 * 1024;
// How long a client has to take its last bytes once the server side has gone.
constexpr std::chrono::milliseconds linger = std::chrono::seconds(5);
constexpr quint16 close_protocol_error = 1002;

QByteArray close_frame(quint16 code, const QByteArray &reason)
{
    const QByteArray text = reason.left(123); // a control frame carries at most 125 bytes
    QByteArray frame;
    frame += char(0x88); // FIN + close, unmasked as every server frame
    frame += char(2 + text.size());
    frame += char(code >> 8);
    frame += char(code & 0xff);
    return frame + text;
}

// Follows one direction of a connection: the HTTP upgrade up to the blank line that ends its
// headers, then frame after frame. On the client's side it judges each frame as the class
// comment says, holding back only a frame's header (and a whole close frame) until it can.
class FrameReader
{
public:
    explicit FrameReader(bool from_client) : m_from_client(from_client) {}

    // Appends the bytes that may pass to *out (when given). False when the relay must answer
    // with answer_code() and answer_reason() and close.
    bool feed(const QByteArray &data, QByteArray *out);
    // Between two frames: a close frame can be slipped in without cutting one in two.
    bool at_frame_boundary() const
    {
        return m_handshake_done && m_payload_left == 0 && m_pending.isEmpty();
    }
    quint16 answer_code() const { return m_answer_code; }
    QByteArray answer_reason() const { return m_answer_reason; }

private:
    enum class Step { incomplete, pass, answer };

    Step judge_pending();
    Step judge_close_code(quint16 code);
    Step answer(quint16 code, const QByteArray &reason)
    {
        m_answer_code = code;
        m_answer_reason = reason;
        return Step::answer;
    }

    const bool m_from_client;
    bool m_handshake_done = false;
    int m_blank_line_match = 0; // how much of "\r\n\r\n" the latest bytes matched
    QByteArray m_pending;       // a frame header (or a whole close frame) not passed on yet
    quint64 m_payload_left = 0; // payload bytes of the current frame that pass as they come
    quint16 m_answer_code = 0;
    QByteArray m_answer_reason;
};

bool FrameReader::feed(const QByteArray &data, QByteArray *out)
{
    const char *bytes = data.constData();
    const qsizetype size = data.size();
    qsizetype pos = 0;
    if (!m_handshake_done) {
        static constexpr char blank_line[] = "\r\n\r\n";
        while (pos < size && m_blank_line_match < 4) {
            const char c = bytes[pos++];
            m_blank_line_match =
                c == blank_line[m_blank_line_match] ? m_blank_line_match + 1 : (c == '\r' ? 1 : 0);
        }
        if (out)
            out->append(bytes, pos);
        if (m_blank_line_match < 4)
            return true;
        m_handshake_done = true;
    }
    while (pos < size) {
        if (m_payload_left > 0) {
            const auto take = qsizetype(qMin(m_payload_left, quint64(size - pos)));
            if (out)
                out->append(bytes + pos, take);
            pos += take;
            m_payload_left -= quint64(take);
            continue;
        }
        m_pending.append(bytes[pos++]);
        switch (judge_pending()) {
        case Step::incomplete:
            break;
        case Step::pass:
            if (out)
                out->append(m_pending);
            m_pending.clear();
            break;
        case Step::answer:
            return false;
        }
    }
    return true;
}

FrameReader::Step FrameReader::judge_pending()
{
    const auto *header = reinterpret_cast<const uchar *>(m_pending.constData());
    const qsizetype have = m_pending.size();
    if (have < 2)
        return Step::incomplete;
    const bool masked = header[1] & 0x80;
    if (m_from_client && !masked)
        return answer(close_protocol_error, "Frames from a client must be masked");
    const int length7 = header[1] & 0x7f;
    const int length_bytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    const qsizetype header_size = 2 + length_bytes + (masked ? 4 : 0);
    if (have < header_size)
        return Step::incomplete;
    quint64 length = quint64(length7);
    if (length_bytes == 2)
        length = qFromBigEndian<quint16>(header + 2);
    else if (length_bytes == 8)
        length = qFromBigEndian<quint64>(header + 2);

    // A close frame with a code: held whole until the code can be read. Longer ones (a fault
    // QtWebSockets reports itself) pass like any frame.
    const int opcode = header[0] & 0x0f;
    if (m_from_client && opcode == 0x8 && length >= 2 && length <= 125) {
        if (have < header_size + qsizetype(length))
            return Step::incomplete;
        const uchar *mask = header + header_size - 4;
        const auto code =
            quint16(((header[header_size] ^ mask[0]) << 8) | (header[header_size + 1] ^ mask[1]));
        return judge_close_code(code);
    }
    m_payload_left = length;
    return Step::pass;
}

FrameReader::Step FrameReader::judge_close_code(quint16 code)
{
    // Codes QtWebSockets takes and answers itself.
    if ((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
        (code >= 3000 && code <= 4999))
        return Step::pass;
    // Registered, but refused by QtWebSockets as invalid: echoed here.
    if (code >= 1012 && code <= 1014)
        return answer(code, {});
    return answer(close_protocol_error, "Invalid close code " + QByteArray::number(code));
}

} // namespace

// One client connection and its twin to the WebSocket server. Deletes itself once both sides
// have closed.
class DevWebSocketFrameGuard::Relay : public QObject
{
public:
    Relay(QTcpSocket *client, const QHostAddress &target_address, quint16 target_port,
          QObject *parent);
    ~Relay() override;

    // The loopback port the server sees this relay's connection come from (0 until connected).
    quint16 upstream_port() const { return m_upstream_port; }

private:
    void pump_from_client();
    void pump_from_server();
    void answer_and_close(quint16 code, const QByteArray &reason);
    void client_gone();
    void server_gone();
    void close_client();
    void finish_when_both_closed();

    QTcpSocket *m_client;
    QTcpSocket *m_server;
    FrameReader m_from_client{true};
    FrameReader m_from_server{false};
    quint16 m_upstream_port = 0;
    bool m_answered = false;
    bool m_client_gone = false;
    bool m_server_gone = false;
    bool m_finished = false;
};

DevWebSocketFrameGuard::Relay::Relay(QTcpSocket *client, const QHostAddress &target_address,
                                     quint16 target_port, QObject *parent)
    : QObject(parent), m_client(client), m_server(new QTcpSocket(this))
{
    m_client->setParent(this);
    m_client->setReadBufferSize(relay_buffer_bytes);
    m_server->setReadBufferSize(relay_buffer_bytes);
    // Bytes leave as they came in: the ends chose how to cut them, no need to wait for more.
    m_client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_server->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_server, &QTcpSocket::connected, this, [this] {
        m_upstream_port = m_server->localPort();
        pump_from_client();
    });
    connect(m_client, &QTcpSocket::readyRead, this, &Relay::pump_from_client);
    connect(m_server, &QTcpSocket::bytesWritten, this, &Relay::pump_from_client);
    connect(m_server, &QTcpSocket::readyRead, this, &Relay::pump_from_server);
    connect(m_client, &QTcpSocket::bytesWritten, this, &Relay::pump_from_server);
    connect(m_client, &QTcpSocket::disconnected, this, &Relay::client_gone);
    connect(m_server, &QTcpSocket::disconnected, this, &Relay::server_gone);
    // A refused connection never emits disconnected().
    connect(m_server, &QTcpSocket::errorOccurred, this, [this] {
        if (m_server->state() == QAbstractSocket::UnconnectedState)
            server_gone();
    });
    m_server->connectToHost(target_address, target_port);
}

DevWebSocketFrameGuard::Relay::~Relay()
{
    // The sockets go with this object; their last signals must not reach it.
    m_client->disconnect(this);
    m_server->disconnect(this);
}

void DevWebSocketFrameGuard::Relay::pump_from_client()
{
    if (m_answered) {
        if (m_client->isOpen())
            m_client->readAll(); // what follows a refused frame is of no interest
        return;
    }
    if (m_server->state() != QAbstractSocket::ConnectedState)
        return;
    while (m_client->bytesAvailable() > 0 && m_server->bytesToWrite() < relay_buffer_bytes) {
        QByteArray out;
        const bool ok = m_from_client.feed(m_client->read(relay_buffer_bytes), &out);
        if (!out.isEmpty())
            m_server->write(out);
        if (!ok) {
            answer_and_close(m_from_client.answer_code(), m_from_client.answer_reason());
            return;
        }
    }
}

void DevWebSocketFrameGuard::Relay::pump_from_server()
{
    while (!m_answered && m_client->state() == QAbstractSocket::ConnectedState &&
           m_server->bytesAvailable() > 0 && m_client->bytesToWrite() < relay_buffer_bytes) {
        const QByteArray data = m_server->read(relay_buffer_bytes);
        m_from_server.feed(data, nullptr);
        m_client->write(data);
    }
}

void DevWebSocketFrameGuard::Relay::answer_and_close(quint16 code, const QByteArray &reason)
{
    qCDebug(lcDevFrames) << "closing a client connection with" << code << reason;
    m_answered = true;
    // In the middle of a server frame a close frame would garble the stream: then the client
    // only sees the connection end.
    if (m_from_server.at_frame_boundary() && m_client->state() == QAbstractSocket::ConnectedState)
        m_client->write(close_frame(code, reason));
    m_server->abort();
    server_gone();
}

void DevWebSocketFrameGuard::Relay::client_gone()
{
    if (m_client_gone)
        return;
    m_client_gone = true;
    // Whatever the client sent last still goes to the server; the server is on this host and
    // reads everything, so the read-ahead limit does not matter here.
    if (!m_answered && m_client->isOpen() && m_server->state() == QAbstractSocket::ConnectedState) {
        QByteArray out;
        const bool ok = m_from_client.feed(m_client->readAll(), &out);
        m_server->write(out);
        if (!ok)
            m_server->abort();
    }
    if (m_server->state() == QAbstractSocket::ConnectedState)
        m_server->disconnectFromHost();
    else
        m_server->abort(); // still connecting, or gone already
    finish_when_both_closed();
}

void DevWebSocketFrameGuard::Relay::server_gone()
{
    if (m_server_gone)
        return;
    m_server_gone = true;
    // After a reset the socket is closed and its bytes are gone.
    if (!m_answered && m_server->isOpen() && m_client->state() == QAbstractSocket::ConnectedState) {
        const QByteArray data = m_server->readAll();
        m_from_server.feed(data, nullptr);
        m_client->write(data);
    }
    close_client();
}

void DevWebSocketFrameGuard::Relay::close_client()
{
    if (m_client->state() != QAbstractSocket::UnconnectedState) {
        m_client->disconnectFromHost();
        // A client that takes nothing would hold its socket open for good.
        if (m_client->state() != QAbstractSocket::UnconnectedState)
            QTimer::singleShot(linger, m_client, &QTcpSocket::abort);
    }
    finish_when_both_closed();
}

void DevWebSocketFrameGuard::Relay::finish_when_both_closed()
{
    if (m_finished || m_client->state() != QAbstractSocket::UnconnectedState ||
        m_server->state() != QAbstractSocket::UnconnectedState)
        return;
    m_finished = true;
    deleteLater();
}

DevWebSocketFrameGuard::DevWebSocketFrameGuard(QObject *parent)
    : QObject(parent), m_listener(new QTcpServer(this))
{
    m_listener->setMaxPendingConnections(128);
    connect(m_listener, &QTcpServer::newConnection, this, &DevWebSocketFrameGuard::accept_pending);
    connect(m_listener, &QTcpServer::acceptError, this, [](QAbstractSocket::SocketError e) {
        qCWarning(lcDevFrames) << "accept failed:" << e;
    });
}

DevWebSocketFrameGuard::~DevWebSocketFrameGuard()
{
    // Relays leave the set as they go; delete them while the set still exists. Nobody hears
    // of it: whoever listens may be going away too.
    blockSignals(true);
    abort_all();
}

void DevWebSocketFrameGuard::abort_all()
{
    const QSet<Relay *> relays = m_relays;
    qDeleteAll(relays);
}

bool DevWebSocketFrameGuard::listen(const QHostAddress &address, quint16 port,
                                    const QHostAddress &target_address, quint16 target_port)
{
    m_target_address = target_address;
    m_target_port = target_port;
    return m_listener->listen(address, port);
}

void DevWebSocketFrameGuard::close()
{
    m_listener->close();
}

bool DevWebSocketFrameGuard::is_listening() const
{
    return m_listener->isListening();
}

QHostAddress DevWebSocketFrameGuard::address() const
{
    return m_listener->serverAddress();
}

quint16 DevWebSocketFrameGuard::port() const
{
    return m_listener->serverPort();
}

QString DevWebSocketFrameGuard::error_string() const
{
    return m_listener->errorString();
}

bool DevWebSocketFrameGuard::is_relay_port(quint16 port) const
{
    return port != 0 && std::any_of(m_relays.cbegin(), m_relays.cend(),
                                    [port](const Relay *r) { return r->upstream_port() == port; });
}

void DevWebSocketFrameGuard::accept_pending()
{
    while (QTcpSocket *client = m_listener->nextPendingConnection()) {
        auto *relay = new Relay(client, m_target_address, m_target_port, this);
        m_relays.insert(relay);
        connect(relay, &QObject::destroyed, this, [this, relay] {
            m_relays.remove(relay);
            Q_EMIT relay_finished();
        });
    }
}
