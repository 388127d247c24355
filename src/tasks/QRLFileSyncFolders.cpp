#include "QRLFileSyncFolders.h"

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxSSH.h"
#include "QRLConstants.h"
#include "QRLFolderIcon.h"
#include "QRLKeyValueStore.h"
#include "QRLLog.h"
#include "QRLPaths.h"
#include "QRLPreferences.h"
#include "QRLUser.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

namespace QRLFileSyncFolders {

namespace {

// A recorded name is used as a path below ~/Quarlo: one that a hand-edited file could make
// point elsewhere ("../x", "a/b", ".") is chosen again.
bool is_usable(const QString &name)
{
    return !name.isEmpty() && QRLBoxSSH::sanitize(name) == name &&
           folder_name(name, QVariant()) == name;
}

// Folder names compare without case: some file systems do.
QString folded(const QString &name)
{
    return name.toCaseFolded();
}

// The records as this process knows them, with the set of names taken, so that a new box costs
// a lookup and not a pass over every other box's record (thousands of boxes arrive in one
// fetch). `written` is what the store holds, sharing its data: a change made there by anyone
// else shows as no longer shared, and the records are read again.
struct Records
{
    const QRLKeyValueStore *store = nullptr;
    QVariantMap written;
    QSet<QString> taken; // folded folder names of `written`
};

// Straight through the store, not QRLPreferences::set_value: the map is compared by sharing, not
// by content, and a change is announced to nobody (thousands of boxes arrive in one fetch).
const QString &store_key()
{
    static const QString key = QRLPreferences::name(QRLPreferences::FileSyncFolders);
    return key;
}

QMutex g_mutex; // read, choose and write as one step
Records g_records;

// Called with g_mutex held.
void follow(QRLKeyValueStore *store)
{
    const QVariantMap stored = store->read(store_key()).toMap();
    if (g_records.store == store && stored.isSharedWith(g_records.written))
        return;
    g_records.store = store;
    g_records.written = stored;
    g_records.taken.clear();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        g_records.taken.insert(folded(it.value().toString()));
}

} // namespace

QString folder_for(const QVariant &user_id, const QVariant &box_id, const QVariant &box_name)
{
    const QString own = folder_name(box_name, box_id);
    QRLKeyValueStore *store = qrl_store();
    if (!store || !user_id.isValid() || !box_id.isValid())
        return own;
    const QString key = QStringLiteral("user:%1:box:%2").arg(user_id.toString(), box_id.toString());

    QMutexLocker lock(&g_mutex);
    follow(store);
    const QString recorded = g_records.written.value(key).toString();
    if (is_usable(recorded))
        return recorded;

    // (The box's own unusable record is among the taken names, but it can never be chosen.)
    QString chosen = own;
    const QString with_id = own + QLatin1Char('-') + QRLBoxSSH::sanitize(box_id);
    for (int n = 1; g_records.taken.contains(folded(chosen)); ++n)
        chosen = n == 1 ? with_id : with_id + QLatin1Char('-') + QString::number(n);
    g_records.written.insert(key, chosen);
    g_records.taken.insert(folded(chosen));
    // Shares its data with `written` from now on (the store writes the file once per burst).
    store->write(store_key(), g_records.written);
    if (chosen != own)
        qrl_log(QStringLiteral("filesync: box %1 syncs %2 (%3 belongs to another box)")
                    .arg(box_id.toString(), chosen, own));
    return chosen;
}

QString folder_name(const QVariant &name, const QVariant &id)
{
    const QString sanitized = QRLBoxSSH::sanitize(name);
    // "." and ".." would make the box's folder ~/Quarlo itself or the home directory.
    static const QRegularExpression dots_only(QStringLiteral("^\\.*$"));
    if (dots_only.match(sanitized).hasMatch())
        return QStringLiteral("box-") + QRLBoxSSH::sanitize(id);
    return sanitized;
}

namespace {

QString root()
{
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(QRLConstants::FILE_SYNC_FOLDER_NAME);
}

} // namespace

QString local_path_of(const QRLBox *box)
{
    const QRLAppInterface *app = qrl_app();
    const QRLUser *user = app ? app->current_user() : nullptr;
    return root() + QLatin1Char('/') +
           folder_for(user ? user->id() : QVariant(), box ? box->id() : QVariant(),
                      box ? QVariant(box->name()) : QVariant());
}

void make_root()
{
    const QString folder = root();
    if (QFileInfo::exists(folder))
        return;
    if (!QDir().mkpath(folder)) {
        qCWarning(lcTasks) << "cannot create" << folder;
        return;
    }
    QRLFolderIcon::set(folder, QRLPaths::resource(QStringLiteral("QuarloFolderIcon.svg")));
}

QString unison_folder()
{
    return qEnvironmentVariableIsEmpty("UNISON") ? QDir::homePath() + QStringLiteral("/.unison")
                                                 : qEnvironmentVariable("UNISON");
}

void make_unison_folder()
{
    const QString folder = unison_folder();
    if (!QDir().mkpath(folder))
        qCWarning(lcTasks) << "cannot create" << folder;
}

} // namespace QRLFileSyncFolders
