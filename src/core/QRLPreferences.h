#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>

// Every preference the app keeps, in one table: its key in the preference store, its type and
// the default the boot sequence writes when nothing is stored. Code names a preference by its
// enum value and reads and writes it here, never by a literal key; the values live in the
// installed preference store (qrl_store(), a temporary file in tests: qrl_install_store with a
// QRLKeyValueStore over a path of the test's).
//
// A stored value is returned as stored: a preference that is missing reads as none, so "is on"
// means stored and set (qrl_truthy), as before the boot sequence has written the defaults.
class QRLPreferences
{
public:
    enum Key {
        Debug,                    // bool: debug logging through QRLLog
        AddAsLoginItem,           // bool: the app starts with the session
        ShowDesktopNotifications, // bool: notifications are shown
        ShareForwardedPorts,      // bool: forwarded ports accept connections from other machines
        Username,                 // string: the user name of the last sign-in
        Terminal,                 // string: the terminal Open Shell starts (none: found)
        ManageSSHConfig,          // bool: the boxes are in ~/.ssh/config (QRLManagedSSHConfig)
    };

    // Settings kept per signed-in user and box, under "user:<user id>:box:<box id>:<name>".
    enum BoxKey {
        TunnelsEnabled,  // bool: the box's port forwards are on
        LocalTunnels,    // list of {origin_port, destination_host, destination_port}
        FileSyncEnabled, // bool: the box's folder is kept in sync
        FileSyncIgnores, // list of patterns the box's sync leaves alone (none: the defaults)
        FileSyncGit,     // bool: the git bridge carries commits (none: on)
    };

    struct Entry
    {
        const char *name;
        QMetaType::Type type;
        QVariant default_value; // none: nothing is written at boot
    };

    static const Entry &entry(Key key);
    static QString name(Key key);

    // The stored value, none when nothing is stored (or no store is installed).
    static QVariant value(Key key);
    // Stored and set (neither none nor false).
    static bool is_on(Key key);
    // Stores the value; true once it reached the store.
    static bool set_value(Key key, const QVariant &value);
    // Writes the default of every preference that has one and is not stored. Returns the keys
    // written.
    static QList<Key> apply_defaults();

    // The store key of a per-box setting, empty when the user or the box id is none.
    static QString box_key(BoxKey key, const QVariant &user_id, const QVariant &box_id);
    static QVariant value(const QString &box_key);
    static bool set_value(const QString &box_key, const QVariant &value);
    // As set_value, but a value equal to default_value is not written while nothing is stored:
    // an untouched per-box switch leaves no entry (thousands of boxes, one file).
    static bool set_value(const QString &box_key, const QVariant &value,
                          const QVariant &default_value);
};
