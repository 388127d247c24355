/*
 * Walks the path down from base one entry at a time and returns the first symbolic link it meets.
 */
#include "QRLFileSyncRoot.h"

#include <QFileInfo>
#include <QStringList>

QString QRLFileSyncRoot::symbolic_link_in(const QString &base, const QString &path)
{
    // The added slash keeps "/home/al" from matching "/home/alan".
    if (!path.startsWith(base + QLatin1Char('/')))
        return {};
    const QStringList parts = path.mid(base.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString entry = base;
    for (const QString &part : parts) {
        entry += QLatin1Char('/') + part;
        if (QFileInfo(entry).isSymLink())
            return entry;
    }
    return {};
}
