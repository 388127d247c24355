#pragma once

#include <QString>

// Who listens on a TCP port of this computer, in words for the user: "python3 (process 1234)".
// Found through the process table (/proc), so only programs whose descriptors this user may see
// are named; an empty text when none is found (another user's program, or a system without
// /proc).
namespace QRLPortOwner {

// The holder of the port, leaving out the process `except` (the forwarding client itself, which
// may hold the port on another address).
QString describe(int port, qint64 except = 0);

// The error of a forward whose local port is taken: "Port 5175 is in use on this computer by
// python3 (process 1234)." or, when the holder cannot be found, without the "by ...".
QString in_use_message(int port, qint64 except = 0);

} // namespace QRLPortOwner
