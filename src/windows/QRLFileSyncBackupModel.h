#pragma once

#include "QRLFileSyncBackups.h"

#include <QAbstractTableModel>
#include <QPointer>

class QRLFileSyncBackupStore;

// The files a box's sync runs deleted or overwrote and kept, as a table for the File
// Synchronization pane: the file, the side it was kept on and when, newest first. Follows the
// store it is given (none: empty). Main thread.
class QRLFileSyncBackupModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { PathColumn, SideColumn, WhenColumn, COLUMN_COUNT };

    explicit QRLFileSyncBackupModel(QObject *parent = nullptr);

    void set_store(QRLFileSyncBackupStore *store);
    QList<QRLFileSyncBackups::Entry> entries() const { return m_entries; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    void reload();

    QPointer<QRLFileSyncBackupStore> m_store;
    QMetaObject::Connection m_connection;
    QList<QRLFileSyncBackups::Entry> m_entries;
};
