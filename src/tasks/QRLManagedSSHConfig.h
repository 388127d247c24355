#pragma once

#include "QRLObserver.h"
#include "QRLSSHConfigInclude.h"

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <optional>

class QRLAPI;
class QRLBox;
class QRLBoxCollection;
class QRLSSHKeyPair;
class QRLUser;

// Makes every box reachable by name from any SSH tool: keeps one OpenSSH configuration file of
// the app's own (~/.config/Quarlo/ssh_config, mode 0600) with a Host entry per box that has an
// address, and one Include line for it at the top of ~/.ssh/config (QRLSSHConfigInclude).
//
// An entry's alias is the box's folder under ~/Quarlo (QRLFileSyncFolders: recorded per box, so
// two boxes whose names clean up alike never share one, and a renamed box keeps its alias) in
// lower case, followed by ".quarlo" ("web.quarlo"). Where no folder can be recorded (no user
// yet) and two boxes would get the same alias, the one with the higher id gets "-<id>" after the
// name ("web-7.quarlo"); a leading "-" is left out of an alias, so that "ssh <alias>" never
// reads it as an option. The entry says how the app itself reaches the box: HostName and Port
// of the box, User the box login, IdentityFile the app's key pair with IdentitiesOnly,
// UserKnownHostsFile the app's known-hosts file, and StrictHostKeyChecking accept-new as the
// app's own clients use (a box met for the first time is recorded, a changed key is refused).
// Every value is one that OpenSSH accepts and reads back whole (QRLSSHConfigText): a box whose
// id is no number, or whose port, host or login would be refused or misread, gets no entry
// (entry_problem says why, and the log once), since one bad line makes OpenSSH refuse the
// whole configuration, for every host.
//
// The file follows the boxes live (list changes, a new address or name, a new key pair); bursts
// of changes are written once, on the next turn of the event loop, atomically, and only when
// the text differs from what is on disk. While nobody is signed in the file holds no entries.
// Switching `enabled` off (the preference QRLPreferences::ManageSSHConfig, on by default) takes
// our Include line out of ~/.ssh/config and deletes the file; switching it on puts both back.
//
// When ~/.ssh/config may not be written (a symbolic link, read-only), nothing is written to it
// and `manual_include_line` holds the line the user can add by hand, `manual_include_reason`
// why. Main thread; changes made on other threads (the key pair) are picked up there.
class QRLManagedSSHConfig : public QObject, public QRLObserver
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE set_enabled NOTIFY enabled_changed)
    Q_PROPERTY(QString manual_include_line READ manual_include_line NOTIFY manual_include_changed)
    Q_PROPERTY(
        QString manual_include_reason READ manual_include_reason NOTIFY manual_include_changed)

public:
    static inline const QString ALIAS_SUFFIX = QStringLiteral(".quarlo");

    struct Paths
    {
        QString managed_file; // ~/.config/Quarlo/ssh_config
        QString user_config;  // ~/.ssh/config
        // The file OpenSSH reads: ~/.ssh/config of the account's home, which it takes from the
        // account database, not from HOME.
        QString openssh_user_config;
        static Paths standard();
    };

    // `user` is the signed-in user, whose id the boxes' folders are recorded under.
    QRLManagedSSHConfig(QRLAPI *api, QRLBoxCollection *boxes, QRLSSHKeyPair *key_pair,
                        QRLUser *user, Paths paths = Paths::standard(), QObject *parent = nullptr);
    ~QRLManagedSSHConfig() override;

    bool enabled() const { return m_enabled; }
    // Stores the preference and acts on it at once.
    void set_enabled(bool enabled);
    QString manual_include_line() const { return m_manual_include_line; }
    QString manual_include_reason() const { return m_manual_include_reason; }

    // Box id -> alias, for every box of the list (with an address or not, so that an alias does
    // not move when another box starts).
    QHash<qlonglong, QString> aliases() const;
    // The alias of the box with that id among the current boxes (empty when there is none).
    QString alias_for(const QVariant &box_id) const;
    // Why the box gets no entry although it has an address (or has no valid id): a value that
    // OpenSSH would refuse or misread ("its port 0 is out of range"). Empty when it gets one or
    // has no address yet.
    QString entry_problem(const QRLBox &box) const;
    // The arguments that make ssh log into the box through its entry (OpenSSH's own "--",
    // then the alias), after writing what is pending; none while the entry is not in effect:
    // switched off, the Include line not in ~/.ssh/config or that file not the one OpenSSH
    // reads (HOME is not the account's home), the box without an address.
    QStringList ssh_destination(const QRLBox &box);
    // The file's text for the current boxes.
    QByteArray text() const;
    const Paths &paths() const { return m_paths; }
    // Writes what is pending now (normally the next turn of the event loop does).
    void write_now();

Q_SIGNALS:
    void enabled_changed();
    void manual_include_changed();

private:
    // A box's values as written into its entry.
    struct Entry
    {
        QByteArray host, port, user, identity_file, known_hosts_file;
    };
    // None when the box gets no entry; `problem` then says why, unless the box simply has no
    // address yet.
    std::optional<Entry> entry_for(const QRLBox &box, QString *problem = nullptr) const;
    void log_refused_boxes();
    void follow_boxes();
    void schedule_write();
    void write_file();
    void install_include();
    void set_manual_include(const QString &line, const QString &reason);

    QPointer<QRLAPI> m_api;
    QPointer<QRLBoxCollection> m_boxes;
    QPointer<QRLSSHKeyPair> m_key_pair;
    QPointer<QRLUser> m_user;
    Paths m_paths;
    QRLSSHConfigInclude m_include;
    bool m_enabled = true;
    bool m_have_list = false; // the box list arrived since the last sign-in or sign-out
    QString m_manual_include_line, m_manual_include_reason;
    QList<QMetaObject::Connection> m_box_connections;
    QHash<QString, QString> m_logged_refusals; // box -> why it has no entry, as last logged
    QTimer m_write_timer;
};
