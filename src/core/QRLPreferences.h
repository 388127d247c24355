#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

// Every preference the app keeps, in one table (QRLPreferences.cpp): its key in the preference
// store, its type and its default. Code names a preference by its enum value and reads and writes
// it here, never by a literal key; the values live in the installed preference store
// (qrl_store(), a temporary file in tests: qrl_install_store with a QRLKeyValueStore over a path
// of the test's).
//
// Each row names its enum value, so the order of the enum and of the table do not matter; a key
// without a row, a key or store name given twice, or a default of another type than its row's
// does not compile.
//
// Reading gives the stored value when it has the row's type and the default otherwise (nothing
// stored, no store installed, or a hand-edited value of another type). Writing a value of another
// type is refused. Every change made through set_value(Key) is announced by changed(Key).
class QRLPreferences : public QObject
{
    Q_OBJECT

public:
    enum Key {
        Debug,                    // bool: debug logging through QRLLog
        AddAsLoginItem,           // bool: the app starts with the session
        ShowDesktopNotifications, // bool: notifications are shown
        ShareForwardedPorts,      // bool: forwarded ports accept connections from other machines
        Username,                 // string: the user name of the last sign-in
        Terminal,                 // string: the terminal Open Shell starts (none: found)
        ManageSSHConfig,          // bool: the boxes are in ~/.ssh/config (QRLManagedSSHConfig)
        FileSyncFolders,          // map: which folder in ~/Quarlo holds which box's files
        NotifyEverySync,          // bool: every completed sync run is told, not only news
        KeyCount                  // not a preference: the number of keys (new keys go above)
    };
    Q_ENUM(Key)

    // Settings kept per signed-in user and box, under "user:<user id>:box:<box id>:<name>".
    enum BoxKey {
        TunnelsEnabled,   // bool: the box's port forwards are on
        LocalTunnels,     // list of {origin_port, destination_host, destination_port}
        FileSyncEnabled,  // bool: the box's folder is kept in sync
        FileSyncIgnores,  // list of patterns the box's sync leaves alone (none: the defaults)
        FileSyncGit,      // bool: the git bridge carries commits (none: on)
        AutoForwardPorts, // bool: ports that open in the box are forwarded (none: on)
        IgnoredPorts,     // list of box ports never forwarded automatically
    };

    // The object that sends changed(); lives as long as the process.
    static QRLPreferences *instance();

    // The key in the preference store ("debug" is kept as "qrl:debug").
    static QString name(Key key);
    static QMetaType::Type type(Key key);
    // None when the preference has no default (nothing is written at boot).
    static QVariant default_value(Key key);

    // The stored value when it has the preference's type, else the default.
    static QVariant value(Key key);
    // What the store holds, none when nothing is: for callers that tell "never set" apart.
    static QVariant stored(Key key);
    // value() is set (neither none nor false).
    static bool is_on(Key key);
    // Stores the value (none removes it, so the default applies again); true once it reached
    // the store. A value of another type than the preference's is refused with a warning and
    // false. Announces changed(key) when the value read afterwards differs.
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

Q_SIGNALS:
    // Sent on the thread that made the change.
    void changed(QRLPreferences::Key key);

private:
    QRLPreferences() = default;
};
