#pragma once

// The pure rules of the push protocol (Pusher Channels protocol 7), kept apart from the socket
// so that each can be checked on its own.

#include <QString>
#include <QUrl>

namespace QRLPushProtocol {

// What the client does after the server closed the socket with a close code.
enum class CloseReaction {
    stop,                    // 4000-4099: the server will not take this connection unchanged
    reconnect_after_backoff, // 4100-4199 (over capacity and the like) and every other code
    reconnect_now,           // 4200-4299: a server restart or a dropped connection
};
CloseReaction close_reaction(int close_code);

// The wait before the next retry, given the wait used before it (0: none yet): initial, then
// doubling up to max.
int next_backoff_ms(int previous_ms, int initial_ms, int max_ms);

// Lower-case hex HMAC-SHA256 of "<socket_id>:<channel>" keyed with the app secret: what the
// service's /pusher/auth signs and the push server verifies.
QString signature(const QString &secret, const QString &socket_id, const QString &channel);

// <push host>/app/<key>?protocol=7&client=<client>&version=<version>
QUrl socket_url(const QString &push_host, const QString &key, const QString &version);

} // namespace QRLPushProtocol
