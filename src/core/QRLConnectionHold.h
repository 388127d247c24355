#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>

// The view of the app's connection that long-lived work on the boxes (port forwards, file sync)
// acts on. The app's `connected` (what the menu shows) turns false on one failed poll of the box
// list or while the push channel reconnects; ending every tunnel client and sync for such a blip
// would cut the user's live connections through the forwards for nothing. So:
//
// - `held` turns true as soon as the app is connected;
// - through an outage (not connected while a user is signed in) it stays true until the outage
//   has lasted `grace` (OUTAGE_GRACE in the app), then turns false;
// - it turns false at once when no user is known (signed out, or another user signing in).
//
// `outage` is true while the app is not connected but `held` still is: what the status line
// says. Both properties are observable (NOTIFY on every assignment, filtered by the observation
// layer). Main thread.
class QRLConnectionHold : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool held READ held NOTIFY held_changed)
    Q_PROPERTY(bool outage READ outage NOTIFY outage_changed)

public:
    // Three failed polls of the box list in a row (30 s apart), or a push channel that its
    // doubling backoff (at most 60 s between tries) has not brought back: the service is down,
    // not blipping.
    static constexpr std::chrono::seconds OUTAGE_GRACE{90};

    explicit QRLConnectionHold(std::chrono::milliseconds grace = OUTAGE_GRACE,
                               QObject *parent = nullptr);

    bool held() const { return m_held; }
    bool outage() const { return m_outage; }
    std::chrono::milliseconds grace() const { return m_timer.intervalAsDuration(); }
    // From the next outage on.
    void set_grace(std::chrono::milliseconds grace) { m_timer.setInterval(grace); }

    // The app's state now: whether the current user is known, and its `connected`.
    void update(bool user_known, bool connected);

Q_SIGNALS:
    void held_changed();
    void outage_changed();

private:
    void set(bool held, bool outage);

    QTimer m_timer; // runs while an outage is being ridden out
    bool m_held = false;
    bool m_outage = false;
};
