/*
 * Turns a tunnel status value into the texts and the picture name that viewers show. The methods
 * only read the value; a disconnected client leaves each switch and gets the return after it.
 */
#include "QRLTunnelStatus.h"

QString QRLTunnelStatus::description() const
{
    switch (state) {
    case State::Connecting:
        return tr("State: Connecting...");
    case State::Connected:
        return tr("State: Connected");
    case State::Error:
        return tr("State: Error! %1").arg(error_message);
    case State::Disconnected:
        break;
    }
    return enabled ? tr("State: Disconnected") : tr("State: Disabled");
}

QString QRLTunnelStatus::image() const
{
    switch (state) {
    case State::Connecting:
        return QStringLiteral("state-yellow");
    case State::Connected:
        return QStringLiteral("state-green");
    case State::Error:
        return QStringLiteral("state-red");
    case State::Disconnected:
        break;
    }
    return QStringLiteral("state-gray");
}

QString QRLTunnelStatus::line() const
{
    // Checked before the state: with forwarding off there is no line even in State::Error, while
    // description() would still show that error.
    if (!enabled)
        return {};
    switch (state) {
    case State::Connected:
        return tr("Forwarding: connected");
    case State::Connecting:
        return tr("Forwarding: connecting…");
    case State::Error:
        return tr("Forwarding failed: %1").arg(error_message);
    case State::Disconnected:
        break;
    }
    return tr("Forwarding: waits for the box to run");
}
