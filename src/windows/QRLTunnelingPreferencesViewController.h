#pragma once

#include "QRLViewController.h"

#include <QPointer>
#include <QString>
#include <memory>

namespace Ui {
class TunnelingPreferencesView;
}
class QSortFilterProxyModel;
class QTableView;
class QRLBox;
class QRLBoxSelector;
class QRLBoxSSHTunnels;
class QRLTunnelTableModel;
Q_MOC_INCLUDE("QRLBox.h")

// The Port Forwarding pane: for a box chosen among the user's boxes, its tunnels switch, the
// tunnel client's state and the table of its forwarded ports (add, edit, remove); and the one
// switch that shares forwarded ports with the local network. Every change reaches the box's
// tunnel configuration at once, which saves it and restarts a running client with it.
// Main thread.
class QRLTunnelingPreferencesViewController : public QRLViewController
{
    Q_OBJECT
    // The chosen box, none while there is no box (also before the view is built).
    Q_PROPERTY(QRLBox *selected_box READ selected_box NOTIFY selected_box_changed)
    // The "share_forwarded_ports" preference: forwarded ports accept connections from other
    // machines (ssh -g). Off unless the user turns it on.
    Q_PROPERTY(bool share_forwarded_ports READ share_forwarded_ports WRITE set_share_forwarded_ports
                   NOTIFY share_forwarded_ports_changed)

public:
    // Identifier of the pane's tab of local forwards.
    static inline const QString TAB_LOCAL_PORT_FORWARDING = QStringLiteral("LocalPortForwarding");

    explicit QRLTunnelingPreferencesViewController(QObject *parent = nullptr);
    ~QRLTunnelingPreferencesViewController() override;

    QRLBox *selected_box() const;
    // The chosen box's tunnel configuration, or none.
    QRLBoxSSHTunnels *ssh_tunnels() const;

    bool share_forwarded_ports() const;
    void set_share_forwarded_ports(bool share);

    // A new tunnel with the default port, added to the chosen box and put into editing in its
    // sorted row, its port selected.
    void add();
    // Removes the tunnels of the selected rows.
    void remove();

    // The view's parts (each builds the view when it is not built yet).
    Ui::TunnelingPreferencesView *ui();
    QRLBoxSelector *box_selector();
    QTableView *local_tunnels_table_view();
    QRLTunnelTableModel *local_tunnels_model();
    // The sorted rows the table shows.
    QSortFilterProxyModel *local_tunnels_array_controller();

Q_SIGNALS:
    void selected_box_changed();
    void share_forwarded_ports_changed();

protected:
    QWidget *load_view() override;

private:
    void selected_box_did_change();
    void update_page();
    // The state line and picture: the chosen box's forwarding status.
    void update_state();

    std::unique_ptr<Ui::TunnelingPreferencesView> m_ui;
    QRLTunnelTableModel *m_model;                // owned (child)
    QSortFilterProxyModel *m_sorted;             // owned (child)
    QRLBoxSelector *m_selector = nullptr;        // owned (child), made with the view
    QMetaObject::Connection m_status_connection; // to the chosen box's forwarding
};
