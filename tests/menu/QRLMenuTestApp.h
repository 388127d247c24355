#pragma once

// For the menu tests: the API test app plus the observable "connected" state and per-box
// switch objects standing in for the tunnel and file-sync configurations.

#include "QRLApiTestFixture.h"
#include "QRLConnectedState.h"
#include "QRLMixPanel.h"
#include "QRLNotifier.h"

#include <QObject>

// What the box menu needs of a sync task: do_sync, callable by name, and its folder.
class QRLSyncTaskStandIn : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString local_path MEMBER local_path CONSTANT)

public:
    Q_INVOKABLE void do_sync() { ++syncs; }
    int syncs = 0;
    QString local_path;
};

// A per-box configuration with the observable `enabled` the switches bind to.
class QRLSwitchStandIn : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE set_enabled NOTIFY enabled_changed)
    Q_PROPERTY(QObject *file_sync_task READ file_sync_task CONSTANT)

public:
    bool enabled() const { return _enabled; }
    void set_enabled(bool value)
    {
        _enabled = value;
        Q_EMIT enabled_changed();
    }
    QObject *file_sync_task() const { return const_cast<QRLSyncTaskStandIn *>(&task); }

    QRLSyncTaskStandIn task;

Q_SIGNALS:
    void enabled_changed();

private:
    bool _enabled = false;
};

class QRLMenuTestApp : public QRLApiTestApp
{
public:
    QRLMenuTestApp() { state.set_sources(current_user(), boxes()); }
    bool connected() const override { return state.connected(); }
    QObject *app_object() const override { return const_cast<QRLConnectedState *>(&state); }
    QObject *make_ssh_tunnels(QRLBox *) const override
    {
        return with_box_objects ? new QRLSwitchStandIn : nullptr;
    }
    QObject *make_file_sync(QRLBox *) const override
    {
        return with_box_objects ? new QRLSwitchStandIn : nullptr;
    }
    void open_preferences_window() override { ++preferences_opened; }
    QRLNotifier *notifier() const override { return &notifications; }

    QRLConnectedState state;
    mutable QRLNotifier notifications;
    bool with_box_objects = false;
    int preferences_opened = 0;
};

namespace QRLMenuTest {

// The service with its default seed (boxes 1 "web" running, 2 "api" stopped, 3 "data"
// suspended), an app (QRLMenuTestApp or a subclass) signed in as demo whose usage events reach the
// service. Returns an error text, empty on success.
template <typename App = QRLMenuTestApp>
inline QString start_signed_in(QRLDevService &service, std::unique_ptr<App> &app)
{
    return QRLApiTest::start_signed_in(service, app);
}

// The usage events the service has received, by name, with their "box_id" property (or -1).
inline QList<QPair<QString, qint64>> events(QRLDevService &service)
{
    QList<QPair<QString, qint64>> found;
    for (const QJsonValue &event : service.analytics_events())
        found.append({event[QLatin1String("event")].toString(),
                      event[QLatin1String("properties")][QLatin1String("box_id")].toInteger(-1)});
    return found;
}

// Fetches the box list and waits for the answer.
inline bool fetch_boxes(QRLMenuTestApp &app)
{
    QRLApiTest::Completion fetched;
    app.boxes()->fetch(fetched.handler());
    return QTest::qWaitFor([&] { return fetched.calls > 0; }, 20000) && !fetched.error;
}

} // namespace QRLMenuTest
