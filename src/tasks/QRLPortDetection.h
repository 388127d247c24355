#pragma once

#include "QRLListeningSockets.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <chrono>

// Which of a box's listening ports are a program of the user's that a forward should follow,
// from the box's socket tables as they come, one snapshot every second or so. A pure policy:
// the caller supplies the snapshots and the time.
//
// A port is the user's when a socket of the login user (uid) listens on it on a loopback or
// wildcard address. Ports of the box's system are left alone: those of other users (sshd and
// services run as root), port 22, and whatever already listened when watching began (the
// first snapshot of a session), unless it was the user's before (a server the app forwarded
// before a reconnect is forwarded again). A port among those of the first snapshot that closes
// and opens again is a new program and counts.
//
// A port that is no longer listed is closed only once it stays away for `grace` (a server
// restarting keeps its forward). Ignored ports, and those the caller forwards by itself
// (`taken`), are never opened; an open port that becomes one of them closes at once.
class QRLPortDetection
{
public:
    using Clock = std::chrono::steady_clock;

    struct Change
    {
        enum Kind { Opened, Closed };
        Kind kind = Opened;
        int port = 0;
        bool operator==(const Change &other) const = default;
    };

    static constexpr std::chrono::milliseconds DEFAULT_GRACE{3000};
    static constexpr int SSH_PORT = 22;

    explicit QRLPortDetection(std::chrono::milliseconds grace = DEFAULT_GRACE) : m_grace(grace) {}

    // A new watching session: its first snapshot is the box's baseline.
    void session_started();
    // The ports never to open (the box's ignore list and the forwards the user typed).
    void set_excluded(const QSet<int> &ports);
    // One snapshot; returns what opened and closed, in port order.
    QList<Change> feed(const QList<QRLListeningSockets::Socket> &sockets, qint64 login_uid,
                       Clock::time_point now);
    // The changes due by time alone (a closed port's grace over), for a box that stopped sending.
    QList<Change> expire(Clock::time_point now);
    // The user stopped forwarding an open port: closed now, and not opened again until the
    // program ends (the port stops being listed) and one listens anew.
    QList<Change> dismiss(int port);
    // Closes everything open now (watching stopped, the feature switched off).
    QList<Change> close_all();

    QList<int> open_ports() const;

private:
    QList<Change> expire(const QSet<int> &listening, Clock::time_point now);

    std::chrono::milliseconds m_grace;
    bool m_baseline_due = true;
    QSet<int> m_baseline; // the system's, as found when watching began
    QSet<int> m_known;    // opened at some time while the app ran
    QSet<int> m_open;     // forwarded now
    QSet<int> m_excluded;
    QSet<int> m_dismissed;
    QHash<int, Clock::time_point> m_missing_since; // open ports not listed lately
};
