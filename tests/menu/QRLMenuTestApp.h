#pragma once

// For the menu tests: the API test app plus the observable "connected" state and per-box
// switch objects standing in for the tunnel and file-sync configurations.

#include "QRLApiTestFixture.h"
#include "QRLBoxServices.h"
#include "QRLConnectedState.h"
#include "QRLMixPanel.h"
#include "QRLNotifier.h"

#include <QObject>

// What the box menu asks of a sync task: the runs it asked for.
struct QRLSyncTaskStandIn
{
    int syncs = 0;
    QString local_path;
    QRLFileSyncStatus status; // its `enabled` is the switch's
};

// A per-box service with the observable `enabled` the switches bind to.
template <typename Service> class QRLSwitchStandIn : public Service
{
public:
    bool enabled() const override { return m_enabled; }
    void set_enabled(bool value) override
    {
        m_enabled = value;
        Q_EMIT this->enabled_changed();
    }

private:
    bool m_enabled = false;
};

// The forwarding's status as a test sets it (its `enabled` is the switch's), and the host keys
// forgotten.
class QRLTunnelsStandIn : public QRLSwitchStandIn<QRLBoxTunnelsService>
{
public:
    void set_enabled(bool value) override
    {
        QRLSwitchStandIn::set_enabled(value);
        Q_EMIT status_changed();
    }
    QRLTunnelStatus status() const override
    {
        QRLTunnelStatus status = shown;
        status.enabled = enabled();
        return status;
    }
    void show(const QRLTunnelStatus &status)
    {
        shown = status;
        Q_EMIT status_changed();
    }
    void forget_host_key() override { ++forgotten; }
    QRLBoxSSHTunnels *configuration() override { return nullptr; }

    QRLTunnelStatus shown;
    int forgotten = 0;
};

class QRLFileSyncStandIn : public QRLSwitchStandIn<QRLBoxFileSyncService>
{
public:
    void sync_now() override { ++task.syncs; }
    void set_enabled(bool value) override
    {
        QRLSwitchStandIn::set_enabled(value);
        Q_EMIT status_changed();
    }
    QString local_path() const override { return task.local_path; }
    QRLFileSyncStatus status() const override
    {
        QRLFileSyncStatus status = task.status;
        status.enabled = enabled();
        return status;
    }
    QRLBoxFileSync *configuration() override { return nullptr; }

    QRLSyncTaskStandIn task;
};

class QRLMenuTestApp : public QRLApiTestApp
{
public:
    QRLMenuTestApp() { state.set_sources(current_user(), boxes()); }
    bool connected() const override { return state.connected(); }
    QObject *app_object() const override { return const_cast<QRLConnectedState *>(&state); }
    QRLConnectionHold *connection_hold() const override { return state.connection_hold(); }
    QRLBoxTunnelsService *make_ssh_tunnels(QRLBox *) const override
    {
        return with_box_objects ? new QRLTunnelsStandIn : nullptr;
    }
    QRLBoxFileSyncService *make_file_sync(QRLBox *) const override
    {
        return with_box_objects ? new QRLFileSyncStandIn : nullptr;
    }
    void open_preferences_window() override { ++preferences_opened; }
    QRLManagedSSHConfig *ssh_config() const override { return managed_ssh_config; }
    QRLNotifier *notifier() const override { return &notifications; }

    QRLConnectedState state;
    mutable QRLNotifier notifications;
    bool with_box_objects = false;
    int preferences_opened = 0;
    QRLManagedSSHConfig *managed_ssh_config = nullptr; // none: the boxes have no SSH alias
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
