#pragma once

#include <QCoreApplication>
#include <QList>
#include <QString>

// A box's port forwarding as its viewers see it, one typed value (QRLBoxTunnelsService::status,
// with status_changed): the tunnel client's state and what goes with it, and the texts made from
// it (the box menu's line, the pane's state line and picture). Pure: every text follows from the
// value.
struct QRLTunnelStatus
{
    Q_DECLARE_TR_FUNCTIONS(QRLTunnelStatus)

public:
    // The client's states (QRLSSHTunnelTask::State has the same values).
    enum class State { Disconnected, Connecting, Connected, Error };

    // One of the user's forwards, as the client reports it.
    struct Forward
    {
        // The forward's states (QRLSSHTunnel::State has the same values).
        enum class State { Inactive, Listening, Error };
        int port = 0; // the local port; 0 when none or not a port
        State state = State::Inactive;
        QString error_message; // State::Error
        bool operator==(const Forward &) const = default;
    };

    State state = State::Disconnected;
    bool enabled = false;
    // The client's last error (kept after it stopped, cleared when it starts again); a null
    // string when none.
    QString error_message;
    // The box's host key is not the one recorded: the client does not start again by itself
    // until the user forgets the old key.
    bool host_key_changed = false;
    QList<Forward> forwards; // in the user's order

    bool operator==(const QRLTunnelStatus &) const = default;

    // "State: Connected", "State: Error! <message>", "State: Disabled", ...
    QString description() const;
    // "state-green" (connected), "state-yellow" (connecting), "state-red" (error), "state-gray".
    QString image() const;
    // The box menu's line: "Forwarding: connected", "Forwarding failed: <message>", ...; empty
    // while forwarding is off.
    QString line() const;
};
