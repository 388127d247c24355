#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

// One configured port forward: a local port that leads to the same port on the box's loopback
// address. Besides the configuration it carries the forward's own state while a client runs, as
// far as the ssh client reports it per forward (listening, or failed with a message).
class QRLSSHTunnel : public QObject
{
    Q_OBJECT
    // The local port (an integer), or none for a stored record without one.
    Q_PROPERTY(
        QVariant origin_port READ origin_port WRITE set_origin_port NOTIFY origin_port_changed)
    Q_PROPERTY(QString destination_host READ destination_host CONSTANT)
    // Derived: always the origin port.
    Q_PROPERTY(QVariant destination_port READ destination_port)
    // Follows the tunnel client's output.
    Q_PROPERTY(State state READ state NOTIFY state_changed)
    // Why the forward failed, or a null string.
    Q_PROPERTY(QString last_error_message READ last_error_message NOTIFY state_changed)

public:
    enum class State {
        Inactive,
        Listening,
        Error,
    };
    Q_ENUM(State)
    // The state's word where a program reads it ("inactive", "listening", "error").
    static QString state_name(State state);

    explicit QRLSSHTunnel(const QVariant &origin_port = 3000, QObject *parent = nullptr);
    ~QRLSSHTunnel() override = default;

    QVariant origin_port() const { return m_origin_port; }
    void set_origin_port(const QVariant &port);
    QString destination_host() const { return QStringLiteral("localhost"); }
    // The origin port; virtual so that a test can point a forward at another port.
    virtual QVariant destination_port() const { return m_origin_port; }

    State state() const { return m_state; }
    QString last_error_message() const { return m_last_error_message; }
    // Set by the tunnel task.
    void set_state(State state, const QString &error_message = QString());

    // The origin (destination) port as a number, 0 when none or not a valid port.
    int port_number() const;
    int destination_port_number() const;

Q_SIGNALS:
    void origin_port_changed();
    void state_changed();

private:
    QVariant m_origin_port;
    State m_state = State::Inactive;
    QString m_last_error_message;
};
