#pragma once

// Stands in for the controller's observable "connected" flag (QRLApp()->app_object()) in tests
// that run parts of the app without the controller.

#include <QObject>

class QRLConnectedState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected WRITE set_connected NOTIFY connected_changed)

public:
    explicit QRLConnectedState(bool connected = false) : m_connected(connected) {}

    bool connected() const { return m_connected; }
    void set_connected(bool connected)
    {
        m_connected = connected;
        Q_EMIT connected_changed();
    }

Q_SIGNALS:
    void connected_changed();

private:
    bool m_connected;
};
