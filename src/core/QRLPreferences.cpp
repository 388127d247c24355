#include "QRLPreferences.h"

#include "QRLKeyValueStore.h"

#include <array>

namespace {

// Indexed by QRLPreferences::Key.
const std::array<QRLPreferences::Entry, 7> &table()
{
    static const std::array<QRLPreferences::Entry, 7> entries{{
        {"debug", QMetaType::Bool, false},
        {"add_as_login_item", QMetaType::Bool, true},
        {"show_desktop_notifications", QMetaType::Bool, true},
        // Forwarded ports listen on the loopback address only unless the user shares them.
        {"share_forwarded_ports", QMetaType::Bool, false},
        {"username", QMetaType::QString, QVariant()},
        // The terminal Open Shell uses, by command; none: $TERMINAL, then the usual ones.
        {"terminal", QMetaType::QString, QVariant()},
        // Every box reachable as <folder>.quarlo from any SSH tool.
        {"manage_ssh_config", QMetaType::Bool, true},
    }};
    return entries;
}

const char *box_key_name(QRLPreferences::BoxKey key)
{
    switch (key) {
    case QRLPreferences::TunnelsEnabled:
        return "tunnels_enabled";
    case QRLPreferences::LocalTunnels:
        return "local_tunnels";
    case QRLPreferences::FileSyncEnabled:
        return "file_sync_enabled";
    case QRLPreferences::FileSyncIgnores:
        return "file_sync_ignores";
    case QRLPreferences::FileSyncGit:
        return "file_sync_git";
    case QRLPreferences::AutoForwardPorts:
        return "auto_forward_ports";
    case QRLPreferences::IgnoredPorts:
        return "ignored_ports";
    }
    return "";
}

} // namespace

const QRLPreferences::Entry &QRLPreferences::entry(Key key)
{
    return table().at(size_t(key));
}

QString QRLPreferences::name(Key key)
{
    return QString::fromLatin1(entry(key).name);
}

QVariant QRLPreferences::value(Key key)
{
    return value(name(key));
}

bool QRLPreferences::is_on(Key key)
{
    return qrl_truthy(value(key));
}

bool QRLPreferences::set_value(Key key, const QVariant &value)
{
    return set_value(name(key), value);
}

QList<QRLPreferences::Key> QRLPreferences::apply_defaults()
{
    QList<Key> written;
    for (size_t i = 0; i < table().size(); ++i) {
        const Key key = Key(i);
        if (entry(key).default_value.isValid() && !value(key).isValid()) {
            set_value(key, entry(key).default_value);
            written.append(key);
        }
    }
    return written;
}

QString QRLPreferences::box_key(BoxKey key, const QVariant &user_id, const QVariant &box_id)
{
    if (!user_id.isValid() || !box_id.isValid())
        return {};
    return QStringLiteral("user:%1:box:%2:%3")
        .arg(user_id.toString(), box_id.toString(), QLatin1String(box_key_name(key)));
}

QVariant QRLPreferences::value(const QString &key)
{
    const QRLKeyValueStore *store = qrl_store();
    return store ? store->read(key) : QVariant();
}

bool QRLPreferences::set_value(const QString &key, const QVariant &value)
{
    QRLKeyValueStore *store = qrl_store();
    return store && qrl_truthy(store->write(key, value));
}

bool QRLPreferences::set_value(const QString &key, const QVariant &value,
                               const QVariant &default_value)
{
    QRLKeyValueStore *store = qrl_store();
    return store && qrl_truthy(store->write(key, value, default_value));
}
