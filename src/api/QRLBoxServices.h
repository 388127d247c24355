#pragma once

#include "QRLFileSyncStatus.h"
#include "QRLTunnelStatus.h"

#include <QObject>
#include <QString>

class QRLBoxSSHTunnels;
class QRLBoxFileSync;

// The two services every box carries, with the types the box and the menus work with: the port
// forwards and the file sync, each switched on or off per box. The tasks layer implements them
// (QRLBoxSSHTunnels, QRLBoxFileSync) and the app makes them for each new box (QRLApp's
// make_ssh_tunnels and make_file_sync); the box owns them.
//
// `configuration` hands the implementation to the layers that know its type (tasks and above;
// declared here only by name, as QRLApp declares its accessors). Stand-ins return null.

// A per-box switch, observable as "enabled".
class QRLBoxService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE set_enabled NOTIFY enabled_changed)

public:
    using QObject::QObject;

    virtual bool enabled() const = 0;
    virtual void set_enabled(bool enabled) = 0;

Q_SIGNALS:
    void enabled_changed();
};

// The box's port forwards.
class QRLBoxTunnelsService : public QRLBoxService
{
    Q_OBJECT

public:
    using QRLBoxService::QRLBoxService;

    // The forwarding at a glance; status_changed whenever any of it may have changed (main
    // thread).
    virtual QRLTunnelStatus status() const = 0;
    // Removes the box's recorded host key (the next connection records the one the box shows)
    // and connects again. Only on the user's word: a changed key may also mean an impostor.
    virtual void forget_host_key() = 0;
    virtual QRLBoxSSHTunnels *configuration() = 0;

Q_SIGNALS:
    void status_changed();
};

// How a sync run ended, for whoever asked for it: synced, failed with its message, or waiting
// for the user's choice with its reason (the run left something for the user to decide).
struct QRLSyncRunEnd
{
    enum Outcome { Synced, Failed, Waiting };
    Outcome outcome = Synced;
    QString message;
};

// The box's file sync.
class QRLBoxFileSyncService : public QRLBoxService
{
    Q_OBJECT

public:
    using QRLBoxService::QRLBoxService;

    // Asks for a sync run now (the task decides whether one starts, see QRLFileSyncTask).
    virtual void sync_now() = 0;
    // The box's local folder, empty while sync has no task for the box.
    virtual QString local_path() const = 0;
    // The sync at a glance; status_changed whenever any of it may have changed (from any
    // thread: viewers connect with a context object of their own thread).
    virtual QRLFileSyncStatus status() const = 0;
    virtual QRLBoxFileSync *configuration() = 0;

Q_SIGNALS:
    void status_changed();
    // A run ended, or sync stopped (Failed) while one may have been asked for. Emitted on the
    // thread that saw it end: connect directly and hand over to the thread that acts on it.
    void run_ended(const QRLSyncRunEnd &end);
};

// The implementation behind a service, or null without one.
template <typename Service>
auto qrl_configuration(Service *service) -> decltype(service->configuration())
{
    return service ? service->configuration() : nullptr;
}
