#include "QRLFileSyncFolders.h"

#include "QRLBoxSSH.h"
#include "QRLFileSyncTask.h"
#include "QRLKeyValueStore.h"
#include "QRLLog.h"

#include <QMutex>
#include <QSet>

namespace QRLFileSyncFolders {

namespace {

// A recorded name is used as a path below ~/Quarlo: one that a hand-edited file could make
// point elsewhere ("../x", "a/b", ".") is chosen again.
bool is_usable(const QString &name)
{
    return !name.isEmpty() && QRLBoxSSH::sanitize(name) == name &&
           QRLFileSyncTask::folder_name(name, QVariant()) == name;
}

// Folder names compare without case: some file systems do.
QString folded(const QString &name)
{
    return name.toCaseFolded();
}

} // namespace

QString folder_for(const QVariant &user_id, const QVariant &box_id, const QVariant &box_name)
{
    const QString own = QRLFileSyncTask::folder_name(box_name, box_id);
    QRLKeyValueStore *store = QRLStore();
    if (!store || !user_id.isValid() || !box_id.isValid())
        return own;
    const QString key = QStringLiteral("user:%1:box:%2").arg(user_id.toString(), box_id.toString());

    static QMutex mutex; // read, choose and write as one step
    QMutexLocker lock(&mutex);
    QVariantMap folders = store->read(STORE_KEY).toMap();
    const QString recorded = folders.value(key).toString();
    if (is_usable(recorded))
        return recorded;

    QSet<QString> taken;
    for (auto it = folders.cbegin(); it != folders.cend(); ++it)
        if (it.key() != key)
            taken.insert(folded(it.value().toString()));
    QString chosen = own;
    const QString with_id = own + QLatin1Char('-') + QRLBoxSSH::sanitize(box_id);
    for (int n = 1; taken.contains(folded(chosen)); ++n)
        chosen = n == 1 ? with_id : with_id + QLatin1Char('-') + QString::number(n);
    folders.insert(key, chosen);
    store->write(STORE_KEY, folders);
    if (chosen != own)
        QRLLog(QStringLiteral("filesync: box %1 syncs %2 (%3 belongs to another box)")
                   .arg(box_id.toString(), chosen, own));
    return chosen;
}

} // namespace QRLFileSyncFolders
