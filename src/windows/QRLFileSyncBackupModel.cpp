/*
 * Serves table cells from a copy of the store's entries, so the rows stay consistent while a view
 * reads them. Whenever the store changes or announces new entries, the whole copy is replaced
 * inside a model reset. A reset also clears the selection in attached views.
 */
#include "QRLFileSyncBackupModel.h"

#include "QRLFileSyncBackupStore.h"

#include <QDir>
#include <QLocale>

QRLFileSyncBackupModel::QRLFileSyncBackupModel(QObject *parent) : QAbstractTableModel(parent) {}

void QRLFileSyncBackupModel::set_store(QRLFileSyncBackupStore *store)
{
    // Setting the same store again causes no reset, so the user's selection survives.
    if (store == m_store)
        return;
    // Without this, the previous store would go on triggering reloads. Disconnecting an empty
    // connection does nothing.
    disconnect(m_connection);
    m_store = store;
    if (store)
        m_connection = connect(store, &QRLFileSyncBackupStore::entries_changed, this,
                               &QRLFileSyncBackupModel::reload);
    reload();
}

void QRLFileSyncBackupModel::reload()
{
    beginResetModel();
    // A store that has been deleted reads as null here, so the next reload empties the table.
    m_entries = m_store ? m_store->entries() : QList<QRLFileSyncBackups::Entry>();
    endResetModel();
}

int QRLFileSyncBackupModel::rowCount(const QModelIndex &parent) const
{
    // A flat table: cells have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : int(m_entries.size());
}

int QRLFileSyncBackupModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant QRLFileSyncBackupModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const QRLFileSyncBackups::Entry &entry = m_entries.at(index.row());
    // The size has no column of its own; it appears in the tooltip of the file column.
    if (role == Qt::ToolTipRole && index.column() == PathColumn)
        return tr("%1 (%2 bytes)").arg(QDir::toNativeSeparators(entry.path)).arg(entry.bytes);
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case PathColumn:
        return QDir::toNativeSeparators(entry.path);
    case SideColumn:
        return entry.side == QRLFileSyncBackups::Side::Box ? tr("In the box")
                                                           : tr("On this computer");
    case WhenColumn:
        return QLocale().toString(entry.when.toLocalTime(), QLocale::ShortFormat);
    default:
        return {};
    }
}

QVariant QRLFileSyncBackupModel::headerData(int section, Qt::Orientation orientation,
                                            int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case PathColumn:
        return tr("File");
    case SideColumn:
        return tr("Deleted or replaced");
    case WhenColumn:
        return tr("When");
    default:
        return {};
    }
}
