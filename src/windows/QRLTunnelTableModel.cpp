/*
 * Shows a box's tunnel list as table rows and patches them in place where it can.
 * set_ssh_tunnels() observes `local_tunnels`; each change record reaches tunnels_did_change(),
 * which updates m_rows and falls back to reload() when the row count no longer matches the list.
 * follow() routes a tunnel's port and state signals to tunnel_did_change(), which refreshes its
 * rows. Edits run the other way: setData() checks the value with port_from() and writes it to the
 * tunnel. m_rows holds guarded pointers, so a row can be null.
 */
#include "QRLTunnelTableModel.h"

#include "QRLBox.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLImages.h"
#include "QRLKernel.h"
#include "QRLSSHTunnel.h"

QRLTunnelTableModel::QRLTunnelTableModel(QObject *parent) : QAbstractTableModel(parent) {}

QRLTunnelTableModel::~QRLTunnelTableModel()
{
    // The observing callback captures this object, so it must not outlive it.
    stop_observing_all();
}

QRLBoxSSHTunnels *QRLTunnelTableModel::ssh_tunnels() const
{
    return m_ssh_tunnels;
}

void QRLTunnelTableModel::set_ssh_tunnels(QRLBoxSSHTunnels *ssh_tunnels)
{
    if (ssh_tunnels == m_ssh_tunnels)
        return;
    // The old configuration is detached before the pointer is overwritten. If it has already been
    // destroyed, the QPointer is null and there is nothing to detach.
    if (m_ssh_tunnels) {
        stop_observing(m_ssh_tunnels, QStringLiteral("local_tunnels"));
        disconnect(m_ssh_tunnels, nullptr, this, nullptr);
    }
    m_ssh_tunnels = ssh_tunnels;
    if (ssh_tunnels) {
        observe(ssh_tunnels, QStringLiteral("local_tunnels"),
                [this](const QVariant &, const QRLChange &change) { tunnels_did_change(change); });
        // The box went (and its configuration with it): nothing left to show.
        connect(ssh_tunnels, &QObject::destroyed, this, &QRLTunnelTableModel::reload);
    }
    reload();
}

QRLSSHTunnel *QRLTunnelTableModel::tunnel_at(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).data() : nullptr;
}

int QRLTunnelTableModel::row_of(const QRLSSHTunnel *tunnel) const
{
    for (int row = 0; row < m_rows.size(); ++row) {
        // A null argument gives -1 even though m_rows may contain null rows. For a tunnel listed
        // twice, the first row is returned.
        if (tunnel && m_rows.at(row) == tunnel)
            return row;
    }
    return -1;
}

QList<QRLSSHTunnel *> QRLTunnelTableModel::tunnels_in(const QVariant &elements)
{
    // Element by element, non-tunnels as null rows, so that positions match the list's.
    QList<QRLSSHTunnel *> tunnels;
    for (const QVariant &element : elements.toList())
        tunnels.append(qobject_cast<QRLSSHTunnel *>(element.value<QObject *>()));
    return tunnels;
}

void QRLTunnelTableModel::reload()
{
    beginResetModel();
    for (const QPointer<QRLSSHTunnel> &tunnel : std::as_const(m_rows))
        unfollow(tunnel);
    m_rows.clear();
    // QPointer is already cleared when QObject emits destroyed(), so a reload caused by that
    // signal leaves the table empty.
    if (m_ssh_tunnels) {
        for (QRLSSHTunnel *tunnel : tunnels_in(m_ssh_tunnels->local_tunnels())) {
            m_rows.append(tunnel);
            follow(tunnel);
        }
    }
    endResetModel();
}

void QRLTunnelTableModel::tunnels_did_change(const QRLChange &change)
{
    // The rows must change with the list, in the same order: a change made off the main thread
    // is shown as a new list.
    if (!is_main_thread()) {
        // The queued call holds a guarded pointer because the model may be destroyed before the
        // main thread gets to it.
        run_on_main([self = QPointer<QRLTunnelTableModel>(this)] {
            if (self)
                self->reload();
        });
        return;
    }
    const QList<QRLSSHTunnel *> added = tunnels_in(change.new_value);
    const QList<QRLSSHTunnel *> removed = tunnels_in(change.old_value);
    const QList<int> &at = change.indexes;
    switch (change.kind) {
    case QRLChange::Insertion:
        // Positions in the list after the insertion, ascending.
        for (int i = 0; i < at.size() && i < added.size(); ++i) {
            // Ascending order makes each position right at the moment it is used: adding X and Y
            // at 1 and 3 to A, B gives A, X, B and then A, X, B, Y. The clamp keeps a position
            // beyond the end from breaking the insert.
            const int row = qBound(0, at.at(i), int(m_rows.size()));
            beginInsertRows(QModelIndex(), row, row);
            m_rows.insert(row, added.at(i));
            follow(added.at(i));
            endInsertRows();
        }
        break;
    case QRLChange::Removal:
        // Positions in the list before the removal, ascending: the last first.
        for (int i = int(at.size()) - 1; i >= 0; --i) {
            // Removing 0 and 2 from A, B, C takes C first and then A, leaving B. Going upwards,
            // position 2 would no longer exist after the first removal.
            const int row = at.at(i);
            if (row < 0 || row >= m_rows.size())
                continue;
            beginRemoveRows(QModelIndex(), row, row);
            // takeAt() drops the row before unfollow() searches m_rows, so only the remaining rows
            // decide whether the tunnel stays connected.
            unfollow(m_rows.takeAt(row));
            endRemoveRows();
        }
        break;
    case QRLChange::Replacement:
        for (int i = 0; i < at.size() && i < added.size(); ++i) {
            const int row = at.at(i);
            if (row < 0 || row >= m_rows.size())
                continue;
            unfollow(m_rows.at(row));
            m_rows[row] = added.at(i);
            follow(added.at(i));
            Q_EMIT dataChanged(index(row, 0), index(row, ColumnCount - 1));
        }
        break;
    case QRLChange::Setting:
        // A whole new list has no positions to patch. The rows now come straight from the list, so
        // the count check below is not needed.
        reload();
        return;
    }
    // A change whose record did not describe the list fully: start again from the list.
    if (m_ssh_tunnels && m_rows.size() != m_ssh_tunnels->local_tunnels().size())
        reload();
}

void QRLTunnelTableModel::follow(QRLSSHTunnel *tunnel)
{
    if (!tunnel)
        return;
    // The captured raw pointer is good for as long as the lambda can run: Qt drops the connection
    // when the tunnel or this model is destroyed.
    const auto changed = [this, tunnel] { tunnel_did_change(tunnel); };
    connect(tunnel, &QRLSSHTunnel::origin_port_changed, this, changed);
    connect(tunnel, &QRLSSHTunnel::state_changed, this, changed);
}

void QRLTunnelTableModel::unfollow(QRLSSHTunnel *tunnel)
{
    // A tunnel listed twice keeps its connections until its last row goes.
    if (tunnel && row_of(tunnel) < 0)
        disconnect(tunnel, nullptr, this, nullptr);
}

void QRLTunnelTableModel::tunnel_did_change(const QRLSSHTunnel *tunnel)
{
    // No early exit, because one tunnel may occupy several rows. The whole row is announced, since
    // a state change alters text, icon and tooltip.
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows.at(row) == tunnel)
            Q_EMIT dataChanged(index(row, 0), index(row, ColumnCount - 1));
    }
}

int QRLTunnelTableModel::port_from(const QVariant &value)
{
    bool ok = false;
    qlonglong port = 0;
    switch (value.typeId()) {
    case QMetaType::QString:
        // toLongLong() fails on leftover characters or overflow and clears ok. Surrounding spaces
        // are allowed: " 8080 " gives 8080.
        port = value.toString().trimmed().toLongLong(&ok);
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        port = value.toLongLong(&ok);
        break;
    // Other types, doubles among them, leave ok false and end as 0, so 80.5 is refused rather than
    // cut to 80.
    default:
        break;
    }
    // The range is checked in 64 bits before narrowing to int: 65535 passes, while 65536, 0 and -1
    // all give 0.
    return ok && port >= 1 && port <= 65535 ? int(port) : 0;
}

QString QRLTunnelTableModel::state_text(const QRLSSHTunnel &tunnel)
{
    if (tunnel.state() == QRLSSHTunnel::State::Listening)
        return tr("Listening");
    if (tunnel.state() == QRLSSHTunnel::State::Error)
        return tunnel.last_error_message().isEmpty()
                   ? tr("Error")
                   : tr("Error: %1").arg(tunnel.last_error_message());
    // Every state other than Listening and Error reads as inactive.
    return tr("Inactive");
}

int QRLTunnelTableModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat: only the invisible root has children, so a valid parent must report none.
    // The same holds for columns.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int QRLTunnelTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant QRLTunnelTableModel::data(const QModelIndex &index, int role) const
{
    // A row whose tunnel is null shows empty cells instead of being dereferenced.
    const QRLSSHTunnel *tunnel = index.isValid() ? tunnel_at(index.row()) : nullptr;
    if (!tunnel)
        return {};
    // Port 0 means no port and shows as an empty cell; the edit role still returns the number.
    const auto port_text = [](int port) { return port ? QString::number(port) : QString(); };
    switch (index.column()) {
    case LocalPortColumn:
        // The editor and the sorting take the number; a port that is none sorts first.
        if (role == Qt::EditRole)
            return tunnel->port_number();
        if (role == Qt::DisplayRole)
            return port_text(tunnel->port_number());
        break;
    case BoxHostColumn:
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return tunnel->destination_host();
        break;
    case BoxPortColumn:
        if (role == Qt::EditRole)
            return tunnel->destination_port_number();
        if (role == Qt::DisplayRole)
            return port_text(tunnel->destination_port_number());
        break;
    case StateColumn:
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return state_text(*tunnel);
        if (role == Qt::ToolTipRole && !tunnel->last_error_message().isEmpty())
            return tunnel->last_error_message();
        if (role == Qt::DecorationRole) {
            if (tunnel->state() == QRLSSHTunnel::State::Listening)
                return QRLImages::named(QStringLiteral("state-green"));
            if (tunnel->state() == QRLSSHTunnel::State::Error)
                return QRLImages::named(QStringLiteral("state-red"));
            return QRLImages::named(QStringLiteral("state-gray"));
        }
        break;
    default:
        break;
    }
    return {};
}

QVariant QRLTunnelTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers and other roles are left to the base class, which numbers the rows from 1.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case LocalPortColumn:
        return tr("Local Port");
    case BoxHostColumn:
        return tr("Box Host");
    case BoxPortColumn:
        return tr("Box Port");
    case StateColumn:
        return tr("State");
    default:
        return {};
    }
}

Qt::ItemFlags QRLTunnelTableModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags result = QAbstractTableModel::flags(index);
    // Only this column gains the editable flag, matching the one column setData() accepts; a null
    // row stays read-only.
    if (index.isValid() && index.column() == LocalPortColumn && tunnel_at(index.row()))
        result |= Qt::ItemIsEditable;
    return result;
}

bool QRLTunnelTableModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    QRLSSHTunnel *tunnel = index.isValid() ? tunnel_at(index.row()) : nullptr;
    if (!tunnel || role != Qt::EditRole || index.column() != LocalPortColumn)
        return false;
    const int port = port_from(value);
    // Returning false leaves the tunnel as it was.
    if (!port)
        return false;
    // The configuration hears the change, saves the list and restarts a running client; an
    // unchanged port changes nothing.
    if (port != tunnel->port_number())
        tunnel->set_origin_port(port);
    return true;
}
