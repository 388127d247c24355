#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>

class DevBoxServers;
class DevPushServer;
class DevStore;
class QTimer;
struct DevBox;

// The boxes' life cycle: API actions (start, restart, stop) with the start delay, admin changes,
// their SSH servers and the box_updated events to the owner's private push channel.
//
// start: "stopped" -> "starting" -> (after the start delay, server accepting) "running".
// restart: "running" -> "restarting" (server stopped) -> (after the delay) "running".
// stop: "running" -> "stopped" at once (server stopped).
class DevBoxController : public QObject
{
    Q_OBJECT

public:
    DevBoxController(DevStore &store, DevBoxServers *servers, DevPushServer *push,
                     std::chrono::milliseconds start_delay, QObject *parent = nullptr);

    // Brings the servers in line with the stored states (service start-up): every box that was
    // running or on its way there runs again.
    void resume();

    enum class ActionResult { Accepted, NotFound, Conflict, UnknownAction };
    // An API action on a box of user_id.
    ActionResult act(qint64 user_id, qint64 box_id, const QString &action);

    // Admin: sets any state text; "running" starts the server at once, anything else stops it.
    bool set_state(qint64 box_id, const QString &state, QString *error = nullptr);
    qint64 create_box(qint64 user_id, const QString &name, const QString &state, qint64 id,
                      QString *error);
    bool delete_box(qint64 box_id);
    // Admin: SIGKILL to the box's server, state unchanged. False when it was not running.
    bool crash(qint64 box_id);

    // The user's registered keys changed: every box of theirs accepts the new list at once.
    void keys_changed(qint64 user_id);

    void stop_all();

private:
    void finish_start(qint64 box_id);
    bool run_server(qint64 box_id, QString *error);
    void stop_server(qint64 box_id);
    void cancel_pending(qint64 box_id);
    void change_state(qint64 box_id, const QString &state);
    void publish(qint64 box_id);
    void sync_keys(const DevBox &box);

    DevStore &m_store;
    DevBoxServers *m_servers;
    DevPushServer *m_push;
    std::chrono::milliseconds m_start_delay;
    QHash<qint64, QTimer *> m_pending;
};
