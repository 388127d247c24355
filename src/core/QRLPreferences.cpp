#include "QRLPreferences.h"

#include "QRLKeyValueStore.h"
#include "QRLLog.h"

#include <array>
#include <string_view>
#include <variant>

namespace {

using Key = QRLPreferences::Key;

// A default the compiler can check against its row: none, a bool, an int or a string.
using Default = std::variant<std::monostate, bool, int, const char *>;

struct Row
{
    Key key;
    const char *name;
    QMetaType::Type type;
    Default fallback; // none: nothing is written at boot
};

// To add a preference: a value in QRLPreferences::Key and one row here, in any order.
constexpr auto ROWS = std::to_array<Row>({
    {QRLPreferences::Debug, "debug", QMetaType::Bool, false},
    {QRLPreferences::AddAsLoginItem, "add_as_login_item", QMetaType::Bool, true},
    {QRLPreferences::ShowDesktopNotifications, "show_desktop_notifications", QMetaType::Bool, true},
    // Forwarded ports listen on the loopback address only unless the user shares them.
    {QRLPreferences::ShareForwardedPorts, "share_forwarded_ports", QMetaType::Bool, false},
    {QRLPreferences::Username, "username", QMetaType::QString, {}},
    // The terminal Open Shell uses, by command; none: $TERMINAL, then the usual ones.
    {QRLPreferences::Terminal, "terminal", QMetaType::QString, {}},
    // Every box reachable as <folder>.quarlo from any SSH tool.
    {QRLPreferences::ManageSSHConfig, "manage_ssh_config", QMetaType::Bool, true},
    // {"user:<user id>:box:<box id>": folder name}, kept by QRLFileSyncFolders.
    {QRLPreferences::FileSyncFolders, "file_sync_folders", QMetaType::QVariantMap, {}},
    // "Sync Complete" for every run, not only the ones worth telling.
    {QRLPreferences::NotifyEverySync, "notify_every_sync", QMetaType::Bool, false},
});

constexpr bool default_fits(const Row &row)
{
    switch (row.fallback.index()) {
    case 0:
        return true;
    case 1:
        return row.type == QMetaType::Bool;
    case 2:
        return row.type == QMetaType::Int;
    default:
        return row.type == QMetaType::QString;
    }
}

// Row position of each key; -1 where a key has no row or more than one.
constexpr std::array<int, QRLPreferences::KeyCount> row_index()
{
    std::array<int, QRLPreferences::KeyCount> index{};
    index.fill(-2);
    for (int i = 0; i < int(ROWS.size()); ++i) {
        const int key = ROWS[size_t(i)].key;
        if (key < 0 || key >= QRLPreferences::KeyCount) {
            index.fill(-1);
            return index;
        }
        index[size_t(key)] = index[size_t(key)] == -2 ? i : -1;
    }
    for (int &i : index)
        i = i < 0 ? -1 : i;
    return index;
}

constexpr auto ROW_INDEX = row_index();

constexpr bool is_consistent()
{
    for (const int i : ROW_INDEX) {
        if (i < 0)
            return false;
    }
    for (size_t i = 0; i < ROWS.size(); ++i) {
        if (!default_fits(ROWS[i]))
            return false;
        for (size_t j = i + 1; j < ROWS.size(); ++j) {
            if (std::string_view(ROWS[i].name) == std::string_view(ROWS[j].name))
                return false;
        }
    }
    return true;
}

static_assert(ROWS.size() == QRLPreferences::KeyCount && is_consistent(),
              "every QRLPreferences::Key needs exactly one row with a name of its own and a "
              "default of its type");

const Row &row(Key key)
{
    return ROWS[size_t(ROW_INDEX[size_t(key)])];
}

bool is_number(int type)
{
    switch (type) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

// The value as the row's type, none when it has another. Numbers convert among themselves
// (a file keeps 3 as 3.0 or as a long), without losing anything.
QVariant as_type(const QVariant &value, QMetaType::Type type)
{
    const int have = value.metaType().id();
    if (have == type)
        return value;
    if (!is_number(have) || !is_number(type))
        return {};
    QVariant converted = value;
    if (!converted.convert(QMetaType(type)) || converted.toDouble() != value.toDouble())
        return {};
    return converted;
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

QRLPreferences *QRLPreferences::instance()
{
    static QRLPreferences *const preferences = new QRLPreferences; // never destroyed: sent late
    return preferences;
}

QString QRLPreferences::name(Key key)
{
    return QString::fromLatin1(row(key).name);
}

QMetaType::Type QRLPreferences::type(Key key)
{
    return row(key).type;
}

QVariant QRLPreferences::default_value(Key key)
{
    return std::visit(
        [](const auto &fallback) -> QVariant {
            using T = std::decay_t<decltype(fallback)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return {};
            else if constexpr (std::is_same_v<T, const char *>)
                return QString::fromUtf8(fallback);
            else
                return fallback;
        },
        row(key).fallback);
}

QVariant QRLPreferences::value(Key key)
{
    const QVariant typed = as_type(stored(key), type(key));
    return typed.isValid() ? typed : default_value(key);
}

QVariant QRLPreferences::stored(Key key)
{
    return value(name(key));
}

bool QRLPreferences::is_on(Key key)
{
    return qrl_truthy(value(key));
}

bool QRLPreferences::set_value(Key key, const QVariant &value)
{
    const QVariant typed = value.isValid() ? as_type(value, type(key)) : QVariant();
    if (value.isValid() && !typed.isValid()) {
        qCWarning(lcCore) << "preference" << name(key) << "takes" << QMetaType(type(key)).name()
                          << "not" << value.metaType().name();
        return false;
    }
    const QVariant before = QRLPreferences::value(key);
    if (!set_value(name(key), typed))
        return false;
    if (QRLPreferences::value(key) != before)
        Q_EMIT instance()->changed(key);
    return true;
}

QList<QRLPreferences::Key> QRLPreferences::apply_defaults()
{
    QList<Key> written;
    for (const Row &each : ROWS) {
        const QVariant fallback = default_value(each.key);
        if (fallback.isValid() && !stored(each.key).isValid()) {
            set_value(name(each.key), fallback);
            written.append(each.key);
        }
    }
    return written;
}

QString QRLPreferences::box_key(BoxKey key, const QVariant &user_id, const QVariant &box_id)
{
    if (!user_id.isValid() || !box_id.isValid())
        return {};
    // User 7 and box 42 with TunnelsEnabled give "user:7:box:42:tunnels_enabled". Passing all
    // three values to one arg() call replaces them in a single pass, so a "%2" inside an id is not
    // filled in again.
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
