#pragma once

// Stands in for the controller's observable "connected" flag (qrl_app()->app_object()) in tests
// that run parts of the app without the controller, with the user and the box list the
// controller would carry (none unless set), and the settled view of the flag that the boxes'
// tunnels and sync run by (connection_hold, fed as the controller feeds it).

#include "QRLConnectionHold.h"

#include <QObject>
#include <QPointer>

class QRLConnectedState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected WRITE set_connected NOTIFY connected_changed)
    Q_PROPERTY(QObject *current_user READ current_user CONSTANT)
    Q_PROPERTY(QObject *boxes READ boxes CONSTANT)
    Q_PROPERTY(QRLConnectionHold *connection_hold READ connection_hold CONSTANT)

public:
    explicit QRLConnectedState(bool connected = false) : m_connected(connected)
    {
        m_hold.update(true, connected);
    }

    bool connected() const { return m_connected; }
    QObject *current_user() const { return m_user; }
    QObject *boxes() const { return m_boxes; }
    QRLConnectionHold *connection_hold() const { return &m_hold; }
    // Before anything observes them.
    void set_sources(QObject *current_user, QObject *boxes)
    {
        m_user = current_user;
        m_boxes = boxes;
    }
    // user_known false: the user signed out (the hold ends at once).
    void set_connected(bool connected, bool user_known = true)
    {
        m_connected = connected;
        Q_EMIT connected_changed();
        m_hold.update(user_known, connected);
    }

Q_SIGNALS:
    void connected_changed();

private:
    bool m_connected;
    QPointer<QObject> m_user;
    QPointer<QObject> m_boxes;
    mutable QRLConnectionHold m_hold;
};
