#pragma once

#include "QRLBoxServices.h"
#include "QRLObserver.h"
#include "QRLPreferences.h"
#include "QRLSSHTunnelTask.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>

class QRLBox;
class QRLSSHTunnel;
class QRLBoxRunRule;
Q_MOC_INCLUDE("QRLBox.h")

// A box's port-forward settings (the tunnel list and an on/off flag), kept in the preference store
// per user and box, and the box's tunnel task while forwarding is on (made when it is switched
// on, deleted when it is switched off: a box with it off costs no task). The ssh client runs by
// the box's run rule (QRLBoxRunRule: enabled, box running, connection held); a tunnel added,
// removed or edited while the client runs is added to or removed from it alone, and any other relevant change while the
// rule holds replaces the client with one carrying the current tunnels, once the changes have
// settled for a moment (a burst of box updates starts one client, for the state the burst ends
// in), and any change while it does not hold kills it at once. A blip of the service (a failed
// poll, a push channel that reconnects) is not such a change: live connections through the
// forwards survive it.
//
// Besides the forwards the user lists, ports that programs open in the box are forwarded while
// the client runs, unless switched off for the box or ignored (QRLDetectedPorts).
//
// Created by the box (through QRLApp's make_ssh_tunnels) and destroyed with it. Main thread.
class QRLBoxSSHTunnels : public QRLBoxTunnelsService, public QRLObserver
{
    Q_OBJECT
    Q_PROPERTY(QRLBox *box READ box WRITE set_box NOTIFY box_changed)
    // Ordered to-many: QRLSSHTunnel pointers. Change it with the list operations below (they
    // announce insertion, removal and replacement) or assign it whole.
    Q_PROPERTY(QVariantList local_tunnels READ local_tunnels WRITE set_local_tunnels NOTIFY
                   local_tunnels_changed)
    Q_PROPERTY(
        QRLSSHTunnelTask *ssh_tunnel_task READ ssh_tunnel_task NOTIFY ssh_tunnel_task_changed)
    // enabled: see QRLBoxService.

public:
    static inline const QString ORIGIN_PORT_KEY = QStringLiteral("origin_port");
    static inline const QString DESTINATION_HOST_KEY = QStringLiteral("destination_host");
    static inline const QString DESTINATION_PORT_KEY = QStringLiteral("destination_port");

    explicit QRLBoxSSHTunnels(QRLBox *box, const QRLSSHTunnelTask::Options &task_options = {},
                              QObject *parent = nullptr);
    ~QRLBoxSSHTunnels() override;

    QRLBox *box() const { return m_box; }
    void set_box(QRLBox *box);
    QVariantList local_tunnels() const { return m_local_tunnels; }
    // Takes ownership of the tunnels it is given (here and in the list operations).
    void set_local_tunnels(const QVariantList &tunnels);
    // The box's tunnel task while forwarding is on, none while it is off.
    QRLSSHTunnelTask *ssh_tunnel_task() const { return m_ssh_tunnel_task; }
    bool enabled() const override { return m_enabled; }
    void set_enabled(bool enabled) override;
    QRLBoxSSHTunnels *configuration() override { return this; }
    QRLTunnelStatus status() const override;
    // The task's forget_host_key.
    void forget_host_key() override;

    // The tunnels of the list, in order (elements that are not tunnels are left out).
    QList<QRLSSHTunnel *> tunnels() const;
    // Those and the forwards of ports detected in the box.
    QList<QRLSSHTunnel *> all_tunnels() const;
    QRLDetectedPorts *detected_ports() const { return m_detected; }

    // Automatic forwarding of ports that open in the box (stored per box; on unless switched
    // off).
    bool auto_forward() const;
    void set_auto_forward(bool on);
    // Box ports never forwarded automatically (stored per box).
    QList<int> ignored_ports() const;
    void set_ignored_ports(const QList<int> &ports);
    void ignore_port(int port);
    void insert_tunnel(int index, QRLSSHTunnel *tunnel);
    void remove_tunnel(int index);
    void replace_tunnel(int index, QRLSSHTunnel *tunnel);

    // A preference the client's command line reads (share_forwarded_ports) has changed: a client
    // that should run is replaced by one started with the new command line.
    void settings_did_change();

    // The store keys, none (a null string) without a box.
    QString tunnels_enabled_key() const;
    QString local_tunnels_key() const;

    static QVariantList parse_tunnels_hash_array(const QVariant &records, QObject *owner);
    static QVariantList tunnel_objects_to_hash_array(const QVariantList &tunnels);

Q_SIGNALS:
    void box_changed();
    void local_tunnels_changed();
    void ssh_tunnel_task_changed();

private:
    QString key(QRLPreferences::BoxKey which) const;
    void load_data();
    void save_tunnels();
    void enabled_did_change(const QVariant &value);
    void tunnels_array_did_change(const QRLChange &change);
    void observe_tunnel_items(const QVariant &elements);
    void unobserve_tunnel_items(const QVariant &elements);
    void tunnel_item_did_change();
    void make_task();
    // Kills the task's client and deletes it; what it knew last stays for the next one.
    void drop_task();
    void forwards_did_change();
    void start_or_kill_ssh_tunnel_task();
    void adopt(const QVariantList &tunnels);
    void update_excluded_ports();
    void report_detected(int port, int local_port);

    QPointer<QRLBox> m_box;
    QVariantList m_local_tunnels;
    const QRLSSHTunnelTask::Options m_task_options;
    QRLSSHTunnelTask *m_ssh_tunnel_task = nullptr; // owned
    // What the last task knew when forwarding went off: shown meanwhile, and the next task's.
    QString m_carried_error;
    bool m_carried_host_key_changed = false;
    bool m_enabled = false;
    QRLBoxRunRule *m_run_rule = nullptr; // child
    QRLDetectedPorts *m_detected;        // child
};
