#pragma once

#include "QRLObserver.h"

#include <QAbstractTableModel>
#include <QList>
#include <QPointer>

class QRLBoxSSHTunnels;
class QRLSSHTunnel;

// The tunnels of one box (its QRLBoxSSHTunnels' `local_tunnels`) as a table: one row per tunnel
// in list order, following the list's insertions, removals and replacements and each tunnel's
// port and state. The local port is edited here (1 to 65535; other values are refused); the box
// side of a forward is the same port on the box's loopback address, so it is shown, not edited.
// Edits go to the tunnel itself, which the configuration saves and acts on. Main thread.
class QRLTunnelTableModel : public QAbstractTableModel, public QRLObserver
{
    Q_OBJECT

public:
    enum Column { LocalPortColumn, BoxHostColumn, BoxPortColumn, StateColumn, ColumnCount };

    explicit QRLTunnelTableModel(QObject *parent = nullptr);
    ~QRLTunnelTableModel() override;

    QRLBoxSSHTunnels *ssh_tunnels() const;
    // Shows another box's tunnels (none: an empty table).
    void set_ssh_tunnels(QRLBoxSSHTunnels *ssh_tunnels);
    QRLSSHTunnel *tunnel_at(int row) const;
    // The row of the tunnel, -1 when it is not shown.
    int row_of(const QRLSSHTunnel *tunnel) const;

    // A valid local port, else 0 (texts are read whole: "80a" is not a port).
    static int port_from(const QVariant &value);
    // What the state column shows for a tunnel's state.
    static QString state_text(const QRLSSHTunnel &tunnel);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

private:
    void tunnels_did_change(const QRLChange &change);
    void reload();
    void follow(QRLSSHTunnel *tunnel);
    void unfollow(QRLSSHTunnel *tunnel);
    void tunnel_did_change(const QRLSSHTunnel *tunnel);
    static QList<QRLSSHTunnel *> tunnels_in(const QVariant &elements);

    QPointer<QRLBoxSSHTunnels> m_ssh_tunnels;
    QList<QPointer<QRLSSHTunnel>> m_rows;
};
