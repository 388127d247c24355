#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

// The line at the top of the tray menu and in the icon's tooltip that says how the app stands
// with the service: "Signing in…", "Connected as demo", "Cannot reach Quarlo (host) — retrying"
// (and while the boxes' forwards and sync ride the outage out, that they keep running).
// Derived from the application's observable state ("current_user", "boxes", "connected"), so
// views bind to `text` and `reachable` like to any other property.
class QRLStatusLine : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *app READ app CONSTANT)
    // Derived from the user, its fetch error, the box list's fetch error, "connected" and
    // "connection_hold.outage".
    Q_PROPERTY(QString text READ text)
    // False while the service does not answer: what the menu shows of the boxes is stale.
    Q_PROPERTY(bool reachable READ reachable)

public:
    struct Inputs
    {
        bool user_known = false;
        QString username;
        QString user_fetch_error;  // empty: none
        QString boxes_fetch_error; // empty: none
        bool connected = false;    // the app's "connected": user known, push up, boxes fetched
        QString host;              // the service's address as the settings hold it
        bool riding_out = false;   // the boxes' tunnels and sync ride out an outage
    };

    // app: the object that carries "current_user", "boxes" and "connected"
    // (qrl_app()->app_object()).
    explicit QRLStatusLine(QObject *app);

    QObject *app() const { return m_app; }
    QString text() const { return text_for(inputs()); }
    bool reachable() const { return reachable_for(inputs()); }

    static QString text_for(const Inputs &inputs);
    static bool reachable_for(const Inputs &inputs);

private:
    Inputs inputs() const;

    QPointer<QObject> m_app;
};
