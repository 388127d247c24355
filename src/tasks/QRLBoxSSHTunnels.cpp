/*
 * Keeps a box's list of port forwards and its on/off flag in step with the preference store, the
 * ssh client task and the status shown to others. Setters and list operations only change the
 * members and announce it; the observers registered in the constructor then save the state, make
 * or drop the task, and pass the change on. A running client takes tunnel edits in place, while
 * other changes go to the run rule, which restarts or kills the client. The task exists only while
 * forwarding is on, so its last error and host key flag are carried in members from one task to
 * the next.
 */
#include "QRLBoxSSHTunnels.h"

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxRunRule.h"
#include "QRLBoxSSH.h"
#include "QRLKeyValueStore.h"
#include "QRLSSHTunnel.h"
#include "QRLUser.h"
#include "QRLUserEvent.h"

#include <QSet>

// The task's and the tunnels' enums and those of the status are one and the same.
static_assert(int(QRLSSHTunnelTask::State::Connecting) == int(QRLTunnelStatus::State::Connecting) &&
              int(QRLSSHTunnelTask::State::Connected) == int(QRLTunnelStatus::State::Connected) &&
              int(QRLSSHTunnelTask::State::Error) == int(QRLTunnelStatus::State::Error));
// status() converts these enums through int, so a renumbered value has to fail here instead of
// showing as a different state.
static_assert(int(QRLSSHTunnel::State::Listening) ==
                  int(QRLTunnelStatus::Forward::State::Listening) &&
              int(QRLSSHTunnel::State::Error) == int(QRLTunnelStatus::Forward::State::Error));

namespace {

QRLSSHTunnel *tunnel_from(const QVariant &element)
{
    // Gives null for an element that holds no tunnel; the callers skip those.
    return qobject_cast<QRLSSHTunnel *>(element.value<QObject *>());
}

// The observed key paths of a tunnel. Its destination port follows the origin port, so a change
// of it is the same edit and is not observed separately (it would restart the client twice).
const QStringList &tunnel_key_paths()
{
    static const QStringList paths{QStringLiteral("origin_port"),
                                   QStringLiteral("destination_host")};
    return paths;
}

} // namespace

QRLBoxSSHTunnels::QRLBoxSSHTunnels(QRLBox *box, const QRLSSHTunnelTask::Options &task_options,
                                   QObject *parent)
    : QRLBoxTunnelsService(parent), m_task_options(task_options),
      m_detected(new QRLDetectedPorts(task_options.ports, this))
{
    // Members are set directly, without signals. m_box has to be set before load_data() and
    // auto_forward(), which build their store keys from it.
    m_enabled = false;
    m_box = box;
    load_data();
    m_detected->set_enabled(auto_forward());
    connect(m_detected, &QRLDetectedPorts::changed, this, [this] {
        if (m_ssh_tunnel_task)
            m_ssh_tunnel_task->update_forwards();
    });
    connect(m_detected, &QRLDetectedPorts::opened, this, &QRLBoxSSHTunnels::report_detected);
    // The initial deliveries run before the task exists: they only observe the loaded tunnels
    // and write the list and the flag back in normalised form (a box whose settings were never
    // touched leaves no entries).
    observe(
        this, QStringLiteral("local_tunnels"), QRLObserveOptions{.initial = true},
        [this](const QVariant &, const QRLChange &change) { tunnels_array_did_change(change); });
    // Observed after the list, so the loaded tunnels are already watched when this delivery makes
    // the task for a box stored with forwarding on.
    observe(this, QStringLiteral("enabled"), QRLObserveOptions{.initial = true},
            [this](const QVariant &value, const QRLChange &) { enabled_did_change(value); });
    // Every change while the rule holds replaces the client with one carrying the current
    // tunnels (tunnel edits go to a running client forward by forward instead:
    // forwards_did_change).
    m_run_rule = new QRLBoxRunRule(
        this, box,
        [this] {
            // The rule outlives the task, which is gone while forwarding is off, so both callbacks
            // have to check for it.
            if (m_ssh_tunnel_task)
                m_ssh_tunnel_task->restart();
        },
        [this] {
            if (m_ssh_tunnel_task)
                m_ssh_tunnel_task->kill();
        },
        this);
    // The initial deliveries above found m_run_rule still null and could start nothing; this call
    // lets the rule decide for the loaded state.
    m_run_rule->changed();
}

void QRLBoxSSHTunnels::make_task()
{
    // Switching on twice keeps the existing task and its client.
    if (m_ssh_tunnel_task)
        return;
    m_ssh_tunnel_task = new QRLSSHTunnelTask(this, m_task_options, this);
    // Handed over before the signals are connected, so it does not go out as a status change;
    // enabled_did_change() emits one for the whole switch.
    m_ssh_tunnel_task->carry_over(m_carried_error, m_carried_host_key_changed);
    // One signal for everything the status holds.
    for (void (QRLSSHTunnelTask::*signal)() :
         {&QRLSSHTunnelTask::state_changed, &QRLSSHTunnelTask::last_error_message_changed,
          &QRLSSHTunnelTask::host_key_changed_changed})
        connect(m_ssh_tunnel_task, signal, this, &QRLBoxTunnelsService::status_changed);
    Q_EMIT ssh_tunnel_task_changed();
}

void QRLBoxSSHTunnels::drop_task()
{
    // Forgotten before it goes: what its kill changes must not reach it.
    QRLSSHTunnelTask *task = m_ssh_tunnel_task;
    // A second switch-off, or destruction after one, ends here and leaves the carried values as
    // they were.
    if (!task)
        return;
    m_ssh_tunnel_task = nullptr;
    // Copied while the task still exists: status() shows these values meanwhile, and make_task()
    // gives them to the next task.
    m_carried_error = task->last_error_message();
    m_carried_host_key_changed = task->host_key_changed();
    disconnect(task, nullptr, this, nullptr);
    delete task;
    Q_EMIT ssh_tunnel_task_changed();
}

QRLBoxSSHTunnels::~QRLBoxSSHTunnels()
{
    // Before the task goes: its kill changes observed state.
    stop_observing_all();
    // Deleted by hand because QObject would delete this child only after the members of this class
    // are gone, and the rule's callbacks use m_ssh_tunnel_task. Doing it before drop_task() also
    // means the rule cannot act on a task that is going away.
    delete m_run_rule;
    m_run_rule = nullptr;
    drop_task();
}

QRLTunnelStatus QRLBoxSSHTunnels::status() const
{
    QRLTunnelStatus status;
    status.enabled = m_enabled;
    if (const QRLSSHTunnelTask *task = m_ssh_tunnel_task) {
        status.state = QRLTunnelStatus::State(int(task->state()));
        status.error_message = task->last_error_message();
        status.host_key_changed = task->host_key_changed();
    } else {
        // Without a task the state keeps the default of QRLTunnelStatus, and the last task's error
        // stays visible.
        status.error_message = m_carried_error;
        status.host_key_changed = m_carried_host_key_changed;
    }
    // Covers the listed tunnels only; forwards of detected ports are found through all_tunnels().
    for (const QRLSSHTunnel *tunnel : tunnels())
        status.forwards.append({tunnel->port_number(),
                                QRLTunnelStatus::Forward::State(int(tunnel->state())),
                                tunnel->last_error_message()});
    return status;
}

void QRLBoxSSHTunnels::forget_host_key()
{
    if (m_ssh_tunnel_task) {
        m_ssh_tunnel_task->forget_host_key();
        return;
    }
    // Forwarding is off: the key goes all the same, the next client records the new one.
    if (m_box && m_carried_host_key_changed)
        QRLBoxSSH::forget_host_key(m_box->host(), m_box->port());
    // make_task() passes this flag on, so clearing it keeps the next task from starting with the
    // old warning.
    m_carried_host_key_changed = false;
    Q_EMIT status_changed();
}

QList<QRLSSHTunnel *> QRLBoxSSHTunnels::all_tunnels() const
{
    return tunnels() + m_detected->tunnels();
}

bool QRLBoxSSHTunnels::auto_forward() const
{
    // The local variable already hides the method of the same name in its own initializer, hence
    // `this->`.
    const QString key = this->key(QRLPreferences::AutoForwardPorts);
    const QVariant stored = key.isEmpty() ? QVariant() : QRLPreferences::value(key);
    // On unless a false value is stored: no box, no user or no entry all count as on.
    return !stored.isValid() || qrl_truthy(stored);
}

void QRLBoxSSHTunnels::set_auto_forward(bool on)
{
    const QString key = this->key(QRLPreferences::AutoForwardPorts);
    if (!key.isEmpty())
        QRLPreferences::set_value(key, on, true);
    // Applied even when there is no key to store it under, so the switch still takes effect for
    // this object.
    m_detected->set_enabled(on);
}

QList<int> QRLBoxSSHTunnels::ignored_ports() const
{
    const QString key = this->key(QRLPreferences::IgnoredPorts);
    QList<int> ports;
    if (key.isEmpty())
        return ports;
    for (const QVariant &value : QRLPreferences::value(key).toList()) {
        bool ok = false;
        const int port = value.toInt(&ok);
        // Stored data may hold anything, so it is filtered on reading: 3000, "x", 0, 3000, 70000
        // comes back as just 3000.
        if (ok && port > 0 && port < 65536 && !ports.contains(port))
            ports.append(port);
    }
    return ports;
}

void QRLBoxSSHTunnels::set_ignored_ports(const QList<int> &ports)
{
    const QString key = this->key(QRLPreferences::IgnoredPorts);
    QVariantList values;
    for (int port : ports)
        values.append(port);
    if (!key.isEmpty())
        QRLPreferences::set_value(key, values, QVariantList());
    // Has to follow the write, because it reads the ports back from the store through
    // ignored_ports().
    update_excluded_ports();
}

void QRLBoxSSHTunnels::ignore_port(int port)
{
    QList<int> ports = ignored_ports();
    // A port already on the list causes no write.
    if (!ports.contains(port))
        set_ignored_ports(ports << port);
}

void QRLBoxSSHTunnels::update_excluded_ports()
{
    // Built from scratch each time, so a port that is no longer ignored or listed by hand can be
    // forwarded automatically again. Ignoring 5432 and listing a tunnel to 3000 gives the set 3000
    // and 5432; a destination port of 0 adds nothing.
    QSet<int> excluded;
    for (int port : ignored_ports())
        excluded.insert(port);
    // A port the user forwards by hand is not forwarded a second time.
    for (const QRLSSHTunnel *tunnel : tunnels())
        if (const int port = tunnel->destination_port_number())
            excluded.insert(port);
    m_detected->set_excluded(excluded);
}

void QRLBoxSSHTunnels::report_detected(int port, int local_port)
{
    QRLAppInterface *app = qrl_app();
    if (!app)
        return;
    QRLUserEvent event(QRLUserEvent::Kind::PortDetected, m_box ? m_box->name() : QString());
    event.port = port;
    event.local_port = local_port;
    event.url = QStringLiteral("http://localhost:%1").arg(local_port);
    app->report(event);
}

void QRLBoxSSHTunnels::set_box(QRLBox *box)
{
    m_box = box;
    Q_EMIT box_changed();
}

void QRLBoxSSHTunnels::set_local_tunnels(const QVariantList &tunnels)
{
    // The tunnels get their owner before the signal lets observers work with them.
    adopt(tunnels);
    m_local_tunnels = tunnels;
    Q_EMIT local_tunnels_changed();
}

void QRLBoxSSHTunnels::set_enabled(bool enabled)
{
    // Saving the flag and making or dropping the task happen in enabled_did_change(), which
    // observes this property.
    m_enabled = enabled;
    Q_EMIT enabled_changed();
}

QList<QRLSSHTunnel *> QRLBoxSSHTunnels::tunnels() const
{
    QList<QRLSSHTunnel *> result;
    for (const QVariant &element : m_local_tunnels) {
        if (QRLSSHTunnel *tunnel = tunnel_from(element))
            result.append(tunnel);
    }
    return result;
}

void QRLBoxSSHTunnels::insert_tunnel(int index, QRLSSHTunnel *tunnel)
{
    // An index outside the list is moved to its nearest end: with three tunnels, 9 appends and -1
    // inserts in front. remove_tunnel() and replace_tunnel() ignore such an index instead.
    index = qBound(0, index, int(m_local_tunnels.size()));
    const QVariant element = QVariant::fromValue(tunnel);
    adopt({element});
    m_local_tunnels.insert(index, element);
    // Announced after the list has changed, because tunnels_array_did_change() saves
    // m_local_tunnels as it then stands.
    qrl_did_change_to_many(this, "local_tunnels",
                           {QRLChange::Insertion, QVariantList{element}, {}, {index}});
}

void QRLBoxSSHTunnels::remove_tunnel(int index)
{
    if (index < 0 || index >= m_local_tunnels.size())
        return;
    // Takes out the entry but does not delete the tunnel: the change record carries its pointer to
    // unobserve_tunnel_items(), which still has to disconnect it.
    const QVariant element = m_local_tunnels.takeAt(index);
    qrl_did_change_to_many(this, "local_tunnels",
                           {QRLChange::Removal, {}, QVariantList{element}, {index}});
}

void QRLBoxSSHTunnels::replace_tunnel(int index, QRLSSHTunnel *tunnel)
{
    if (index < 0 || index >= m_local_tunnels.size())
        return;
    const QVariant element = QVariant::fromValue(tunnel);
    adopt({element});
    // Kept before the slot is overwritten, so that the observers can let go of the replaced
    // tunnel.
    const QVariant old = m_local_tunnels.at(index);
    m_local_tunnels[index] = element;
    qrl_did_change_to_many(
        this, "local_tunnels",
        {QRLChange::Replacement, QVariantList{element}, QVariantList{old}, {index}});
}

void QRLBoxSSHTunnels::adopt(const QVariantList &tunnels)
{
    for (const QVariant &element : tunnels) {
        // Only a tunnel without a parent is taken over; one that already has an owner stays with
        // it.
        if (QRLSSHTunnel *tunnel = tunnel_from(element); tunnel && !tunnel->parent())
            tunnel->setParent(this);
    }
}

QString QRLBoxSSHTunnels::key(QRLPreferences::BoxKey which) const
{
    const QRLAppInterface *app = qrl_app();
    const QRLUser *user = app ? app->current_user() : nullptr;
    // Settings belong to a user and a box: without either there is nothing to read or write.
    if (!m_box || !user)
        return QString();
    return QRLPreferences::box_key(which, user->id(), m_box->id());
}

QString QRLBoxSSHTunnels::tunnels_enabled_key() const
{
    return key(QRLPreferences::TunnelsEnabled);
}

QString QRLBoxSSHTunnels::local_tunnels_key() const
{
    return key(QRLPreferences::LocalTunnels);
}

QVariantList QRLBoxSSHTunnels::parse_tunnels_hash_array(const QVariant &records, QObject *owner)
{
    QVariantList tunnels;
    for (const QVariant &record : records.toList()) {
        const QVariant port = record.toMap().value(ORIGIN_PORT_KEY);
        tunnels.append(QVariant::fromValue(new QRLSSHTunnel(port, owner)));
    }
    return tunnels;
}

QVariantList QRLBoxSSHTunnels::tunnel_objects_to_hash_array(const QVariantList &tunnels)
{
    QVariantList records;
    for (const QVariant &element : tunnels) {
        // Elements that are not tunnels are left out, so the saved list can be shorter than the
        // one passed in.
        if (const QRLSSHTunnel *tunnel = tunnel_from(element))
            records.append(QVariantMap{{ORIGIN_PORT_KEY, tunnel->origin_port()},
                                       {DESTINATION_HOST_KEY, tunnel->destination_host()},
                                       {DESTINATION_PORT_KEY, tunnel->destination_port()}});
    }
    return records;
}

void QRLBoxSSHTunnels::load_data()
{
    const QString enabled_key = tunnels_enabled_key();
    // One check covers both keys, as they depend on the same box and user. The members are
    // assigned without signals; the constructor's initial deliveries announce them.
    if (enabled_key.isEmpty())
        return;
    m_enabled = qrl_truthy(QRLPreferences::value(enabled_key));
    m_local_tunnels = parse_tunnels_hash_array(QRLPreferences::value(local_tunnels_key()), this);
}

void QRLBoxSSHTunnels::save_tunnels()
{
    const QString tunnels_key = local_tunnels_key();
    if (!tunnels_key.isEmpty())
        QRLPreferences::set_value(tunnels_key, tunnel_objects_to_hash_array(m_local_tunnels),
                                  QVariantList());
}

void QRLBoxSSHTunnels::enabled_did_change(const QVariant &value)
{
    const QString enabled_key = tunnels_enabled_key();
    if (!enabled_key.isEmpty())
        QRLPreferences::set_value(enabled_key, value.toBool(), false);
    // The task exists while forwarding is on (a box with it off costs no task); the run rule
    // follows the flag itself.
    if (value.toBool())
        make_task();
    else
        drop_task();
    // Emitted once the task has been made or dropped, so that a listener calling status() sees the
    // result.
    Q_EMIT status_changed();
}

void QRLBoxSSHTunnels::tunnels_array_did_change(const QRLChange &change)
{
    switch (change.kind) {
    case QRLChange::Setting:
        // The tunnels of the replaced list are no longer edited here: stop listening to them.
        unobserve_tunnel_items(change.old_value);
        // The order matters for a tunnel that is in both lists: observed first, it would lose its
        // observers to the step above.
        observe_tunnel_items(change.new_value);
        break;
    case QRLChange::Insertion:
        observe_tunnel_items(change.new_value);
        break;
    case QRLChange::Removal:
        unobserve_tunnel_items(change.old_value);
        break;
    case QRLChange::Replacement:
        // Old before new here as well, in case a tunnel is replaced by itself.
        unobserve_tunnel_items(change.old_value);
        observe_tunnel_items(change.new_value);
        break;
    }
    save_tunnels();
    forwards_did_change();
    Q_EMIT status_changed();
}

void QRLBoxSSHTunnels::observe_tunnel_items(const QVariant &elements)
{
    for (const QVariant &element : elements.toList()) {
        QRLSSHTunnel *tunnel = tunnel_from(element);
        if (!tunnel)
            continue;
        for (const QString &path : tunnel_key_paths())
            observe(tunnel, path,
                    [this](const QVariant &, const QRLChange &) { tunnel_item_did_change(); });
        // The unique connection keeps a tunnel that is observed again from emitting status_changed
        // twice for one change.
        connect(tunnel, &QRLSSHTunnel::state_changed, this, &QRLBoxTunnelsService::status_changed,
                Qt::UniqueConnection);
    }
}

void QRLBoxSSHTunnels::unobserve_tunnel_items(const QVariant &elements)
{
    for (const QVariant &element : elements.toList()) {
        QRLSSHTunnel *tunnel = tunnel_from(element);
        if (!tunnel)
            continue;
        // Has to go through the same paths as observe_tunnel_items(), or a tunnel taken off the
        // list would still trigger saves.
        for (const QString &path : tunnel_key_paths())
            stop_observing(tunnel, path);
        disconnect(tunnel, &QRLSSHTunnel::state_changed, this,
                   &QRLBoxTunnelsService::status_changed);
    }
}

void QRLBoxSSHTunnels::tunnel_item_did_change()
{
    // An edit inside a tunnel does not change the list itself, so the observers of local_tunnels
    // do not see it; the whole list is written again from here.
    save_tunnels();
    forwards_did_change();
    Q_EMIT status_changed();
}

void QRLBoxSSHTunnels::forwards_did_change()
{
    // Done before either branch, so a port now listed by hand is already excluded from detection
    // when the forwards are updated or a client starts.
    update_excluded_ports();
    // A running client takes the change forward by forward, so the other forwards' connections
    // live on; without one the run rule decides as for any other change.
    if (m_ssh_tunnel_task && m_ssh_tunnel_task->child_process() && m_run_rule &&
        m_run_rule->holds() && !m_ssh_tunnel_task->control_socket_path().isEmpty()) {
        // Reached only when a client is running, the rule still wants it and it has a control
        // socket. If one of these is lacking, the rule decides below, and a client it starts
        // carries the current list.
        m_ssh_tunnel_task->update_forwards();
        return;
    }
    start_or_kill_ssh_tunnel_task();
}

void QRLBoxSSHTunnels::settings_did_change()
{
    // The preference is read into the client's command line at its start, so updating the forwards
    // of a running client would not apply it.
    start_or_kill_ssh_tunnel_task();
}

void QRLBoxSSHTunnels::start_or_kill_ssh_tunnel_task()
{
    // Null during the constructor's initial deliveries and once the destructor has deleted the
    // rule.
    if (m_run_rule)
        m_run_rule->changed();
}
