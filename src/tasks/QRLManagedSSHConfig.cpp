/*
 * Keeps an OpenSSH config file with a Host entry for each box that has a usable address, and an
 * Include line for it in the user's own config. Changes of the boxes, the key pair, the user or
 * the sign-in lead to schedule_write(), whose timer ends in write_file(); that builds the text
 * from aliases() and entry_for() and replaces the file only when needed. Aliases are computed
 * afresh from the box list on each call, so the file and ssh_destination() use the same names.
 * m_have_list keeps an existing file from being replaced before the signed-in user's list is
 * known.
 */
#include "QRLManagedSSHConfig.h"

#include "QRLAPI.h"
#include "QRLBoxCollection.h"
#include "QRLBoxSSH.h"
#include "QRLFileSyncFolders.h"
#include "QRLKeyValueStore.h"
#include "QRLLog.h"
#include "QRLPaths.h"
#include "QRLPreferences.h"
#include "QRLSSHConfigText.h"
#include "QRLSSHKeyPair.h"
#include "QRLUser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace {

// Sorting and the alias map go by toLongLong(), which gives 0 for text that is no number, so boxes
// with such ids would share one key.
bool has_valid_id(const QRLBox &box)
{
    return box.id().metaType().id() == QMetaType::LongLong;
}

// Both halves of an address: a stopped box may keep one of them.
bool has_address(const QRLBox &box)
{
    return !box.host().isEmpty() && box.port().isValid();
}

// The boxes with a valid id, by id (the box with the lower id keeps the plain alias: it does not
// move when a newer box with the same name appears).
QList<std::shared_ptr<QRLBox>> boxes_by_id(const QRLBoxCollection *collection)
{
    QList<std::shared_ptr<QRLBox>> boxes;
    if (!collection)
        return boxes;
    for (const auto &box : collection->boxes()) {
        if (has_valid_id(*box))
            boxes.append(box);
    }
    std::sort(boxes.begin(), boxes.end(), [](const auto &a, const auto &b) {
        return a->id().toLongLong() < b->id().toLongLong();
    });
    return boxes;
}

// Qt may report the owner's rights a second time as the User flags, so both pairs are listed;
// otherwise write_file() would see extra rights and rewrite the file each time.
constexpr QFile::Permissions OWNER_ONLY =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;

} // namespace

// QDir::homePath() follows $HOME, while OpenSSH takes the home folder from the password database,
// so the two config paths can differ; ssh_destination() compares them. Without an account entry
// the last path is empty and no alias is handed out.
QRLManagedSSHConfig::Paths QRLManagedSSHConfig::Paths::standard()
{
    const passwd *account = ::getpwuid(::getuid());
    return {QRLPaths::config_dir() + QStringLiteral("/ssh_config"),
            QDir::homePath() + QStringLiteral("/.ssh/config"),
            account ? QFile::decodeName(account->pw_dir) + QStringLiteral("/.ssh/config")
                    : QString()};
}

// The observers are set up even while the setting is off, so set_enabled() has nothing to connect
// later; until then write_file() returns at once.
QRLManagedSSHConfig::QRLManagedSSHConfig(QRLAPI *api, QRLBoxCollection *boxes,
                                         QRLSSHKeyPair *key_pair, QRLUser *user, Paths paths,
                                         QObject *parent)
    : QObject(parent), m_api(api), m_boxes(boxes), m_key_pair(key_pair), m_user(user),
      m_paths(std::move(paths)), m_include(m_paths.user_config, m_paths.managed_file)
{
    m_enabled = QRLPreferences::is_on(QRLPreferences::ManageSSHConfig);
    m_write_timer.setSingleShot(true);
    m_write_timer.setInterval(0);
    connect(&m_write_timer, &QTimer::timeout, this, &QRLManagedSSHConfig::write_file);

    if (m_boxes) {
        // A filled list counts as known; an empty one may simply not have been fetched yet.
        m_have_list = m_boxes->count() > 0;
        follow_boxes();
        observe(m_boxes, QStringLiteral("content"), [this](const QVariant &, const QRLChange &) {
            // The collection may now hold other box objects, so their signals are connected anew.
            follow_boxes();
            m_have_list = true;
            schedule_write();
        });
        // A fetch that succeeds says the list is the service's, also when it is empty.
        connect(m_boxes, &QRLCollection::last_fetch_error_changed, this, [this] {
            if (m_boxes && !m_boxes->last_fetch_error()) {
                m_have_list = true;
                schedule_write();
            }
        });
    }
    if (m_api) {
        observe(m_api, QStringLiteral("signed_in"), [this](const QVariant &, const QRLChange &) {
            // The list known so far belongs to the former session. After a sign-out the write goes
            // ahead and leaves only the header line.
            m_have_list = false;
            schedule_write();
        });
    }
    // The folders, and so the aliases, are recorded under the user's id.
    if (m_user)
        connect(m_user, &QRLModel::id_changed, this, &QRLManagedSSHConfig::schedule_write);
    if (m_key_pair) {
        observe(m_key_pair, QStringLiteral("private_key_path"),
                [this](const QVariant &, const QRLChange &) { schedule_write(); });
    }
    if (m_enabled)
        install_include();
    schedule_write();
}

QRLManagedSSHConfig::~QRLManagedSSHConfig()
{
    stop_observing_all();
    for (const auto &connection : std::as_const(m_box_connections))
        disconnect(connection);
}

void QRLManagedSSHConfig::set_enabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    QRLPreferences::set_value(QRLPreferences::ManageSSHConfig, enabled);
    if (enabled) {
        install_include();
        write_now();
    } else {
        // A waiting write is dropped first. The managed file is then deleted even if the Include
        // line could not be taken out, which is only logged.
        m_write_timer.stop();
        const QRLSSHConfigInclude::Result removed = m_include.remove();
        if (removed.outcome == QRLSSHConfigInclude::Outcome::NotWritable)
            qCWarning(lcTasks) << "could not take the Include line out of" << m_paths.user_config
                               << ":" << removed.reason;
        QFile::remove(m_paths.managed_file);
        set_manual_include({}, {});
    }
    Q_EMIT enabled_changed();
}

// Covers boxes without an address too, so an alias does not change when another box starts or
// stops. If boxes 3 and 7 both have the folder "web", box 3 gets "web" and box 7 "web-7", each
// with the suffix; "Web" and "web" clash as well, since names are lower-cased before the check.
QHash<qlonglong, QString> QRLManagedSSHConfig::aliases() const
{
    QHash<qlonglong, QString> result;
    const QVariant user_id = m_user ? m_user->id() : QVariant();
    QSet<QString> taken;
    for (const auto &box : boxes_by_id(m_boxes)) {
        QString base = QRLFileSyncFolders::folder_for(user_id, box->id(), box->name()).toLower();
        // A plain "ssh <alias>" would take a leading "-" for an option.
        while (base.startsWith(QLatin1Char('-')))
            base.remove(0, 1);
        const QString id = QString::number(box->id().toLongLong());
        // A folder name made only of "-" is empty by now; box 7 then becomes "box-7".
        if (base.isEmpty())
            base = QStringLiteral("box-") + id;
        QString alias = base + ALIAS_SUFFIX;
        if (taken.contains(alias))
            alias = base + QLatin1Char('-') + id + ALIAS_SUFFIX;
        taken.insert(alias);
        result.insert(box->id().toLongLong(), alias);
    }
    return result;
}

// Empty for an id that is not an integer and for a box not in the list. The whole map is built for
// one answer because an alias depends on the boxes with lower ids.
QString QRLManagedSSHConfig::alias_for(const QVariant &box_id) const
{
    const QVariant id = QRLModel::normalized_id(box_id);
    if (id.metaType().id() != QMetaType::LongLong)
        return {};
    return aliases().value(id.toLongLong());
}

// Has three results: an entry, nullopt with *problem set for a refused box, and nullopt with
// *problem untouched for a box without an address. entry_problem() relies on the difference, so a
// box that has not started is not logged. `problem` may be null when only the entry matters.
std::optional<QRLManagedSSHConfig::Entry> QRLManagedSSHConfig::entry_for(const QRLBox &box,
                                                                         QString *problem) const
{
    const auto refuse = [problem](const QString &why) -> std::optional<Entry> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    if (!has_valid_id(box))
        return refuse(tr("it has no valid id"));
    if (!has_address(box))
        return std::nullopt; // not started yet (or a port that is no integer): nothing to say
    Entry entry;
    const QString host = QRLBoxSSH::sanitize(box.host());
    if (!QRLBoxSSH::is_usable_host(box.host()))
        return refuse(tr("its address \"%1\" is not a host name").arg(host));
    entry.host = host.toUtf8();
    const qlonglong port = box.port().toLongLong();
    if (port < 1 || port > 65535)
        return refuse(tr("its port %1 is out of range").arg(port));
    entry.port = QByteArray::number(port);
    // The login name comes from the app's settings.
    const QString user = QRLBoxSSH::user();
    // A "-" may stand anywhere but first: "dev-1" passes, "-dev" is refused.
    static const QRegularExpression login_name(QStringLiteral("^[A-Za-z0-9_.][A-Za-z0-9_.-]*$"));
    if (!login_name.match(user).hasMatch())
        return refuse(tr("the login name \"%1\" is not one OpenSSH accepts").arg(user));
    entry.user = user.toUtf8();
    // With no key path the entry is still made, and text() leaves out both identity lines. A path
    // that cannot be written refuses the whole entry instead, so the box never gets one that lacks
    // its key.
    const QString key = m_key_pair ? m_key_pair->private_key_path() : QString();
    if (!key.isEmpty()) {
        const std::optional<QByteArray> written = QRLSSHConfigText::expanded_argument(key);
        if (!written)
            return refuse(tr("the path of the key pair cannot be written for OpenSSH"));
        entry.identity_file = *written;
    }
    const std::optional<QByteArray> known_hosts =
        QRLSSHConfigText::expanded_argument(QRLBoxSSH::known_hosts_file());
    if (!known_hosts)
        return refuse(tr("the path of the known-hosts file cannot be written for OpenSSH"));
    entry.known_hosts_file = *known_hosts;
    return entry;
}

QString QRLManagedSSHConfig::entry_problem(const QRLBox &box) const
{
    QString problem;
    entry_for(box, &problem);
    return problem;
}

// Gives the arguments for reaching the box by its alias, or an empty list when a plain ssh would
// not find the entry: the setting is off, the Include line is left to the user, the config is
// missing or not the one OpenSSH reads, or the box has no entry. Canonical paths are compared so
// that a symbolic link to the same file counts as equal.
QStringList QRLManagedSSHConfig::ssh_destination(const QRLBox &box)
{
    const QString ours = QFileInfo(m_paths.user_config).canonicalFilePath();
    if (!m_enabled || !m_manual_include_line.isEmpty() || ours.isEmpty() ||
        ours != QFileInfo(m_paths.openssh_user_config).canonicalFilePath() || !entry_for(box))
        return {};
    const QString alias = alias_for(box.id());
    if (alias.isEmpty())
        return {};
    write_now(); // a port that changed a moment ago
    // OpenSSH's own end of options, although no alias begins with "-".
    return {QStringLiteral("--"), alias};
}

// The boxes are written in order of id, so an unchanged list gives the same bytes, on which the
// comparison in write_file() depends.
QByteArray QRLManagedSSHConfig::text() const
{
    QByteArray text = "# Written by Quarlo for your boxes; it rewrites this file whenever they "
                      "change, so edits here do not last.\n";
    if (!m_api || !m_api->signed_in() || !m_boxes)
        return text;
    const QHash<qlonglong, QString> alias_of = aliases();
    for (const auto &box : boxes_by_id(m_boxes)) {
        const std::optional<Entry> entry = entry_for(*box);
        if (!entry)
            continue;
        text += "\nHost " + alias_of.value(box->id().toLongLong()).toUtf8() + '\n';
        text += "    HostName " + entry->host + '\n';
        text += "    Port " + entry->port + '\n';
        text += "    User " + entry->user + '\n';
        if (!entry->identity_file.isEmpty()) {
            text += "    IdentityFile " + entry->identity_file + '\n';
            // Without this ssh could also offer keys held by an agent and use up the server's
            // allowed attempts before reaching this one.
            text += "    IdentitiesOnly yes\n";
        }
        text += "    UserKnownHostsFile " + entry->known_hosts_file + '\n';
        // A host key not seen before is recorded without a question; a changed one is refused.
        text += "    StrictHostKeyChecking accept-new\n";
    }
    return text;
}

void QRLManagedSSHConfig::log_refused_boxes()
{
    QHash<QString, QString> refused;
    if (m_boxes && m_api && m_api->signed_in()) {
        // Goes over the plain list and not boxes_by_id(), so that a box without a valid id is
        // reported too.
        for (const auto &box : m_boxes->boxes()) {
            const QString problem = entry_problem(*box);
            if (!problem.isEmpty())
                refused.insert(box->id().toString() + QLatin1Char(' ') + box->name(), problem);
        }
    }
    // Each box once, not at every rewrite.
    for (auto it = refused.cbegin(); it != refused.cend(); ++it) {
        if (m_logged_refusals.value(it.key()) != it.value())
            qCWarning(lcTasks) << "no entry in" << m_paths.managed_file << "for the box" << it.key()
                               << "because" << it.value();
    }
    // Replacing the whole map forgets boxes that are fine again, so a refusal that comes back is
    // logged again.
    m_logged_refusals = refused;
}

// The old connections go first, or a box that stays in the list would ask for a write twice per
// change. Name, host and port are all an entry takes from a box besides its id.
void QRLManagedSSHConfig::follow_boxes()
{
    for (const auto &connection : std::as_const(m_box_connections))
        disconnect(connection);
    m_box_connections.clear();
    if (!m_boxes)
        return;
    for (const auto &box : m_boxes->boxes()) {
        const QRLBox *b = box.get();
        m_box_connections
            << connect(b, &QRLBox::name_changed, this, &QRLManagedSSHConfig::schedule_write)
            << connect(b, &QRLBox::host_changed, this, &QRLManagedSSHConfig::schedule_write)
            << connect(b, &QRLBox::port_changed, this, &QRLManagedSSHConfig::schedule_write);
    }
}

// Starting a running timer restarts it, so a burst of changes ends in a single write once the
// event loop runs.
void QRLManagedSSHConfig::schedule_write()
{
    // Changes of the key pair arrive on a worker thread; the timer lives on ours.
    QMetaObject::invokeMethod(
        this, [this] { m_write_timer.start(); }, Qt::AutoConnection);
}

// For callers that need the file up to date on return; stopping the timer spares a second write.
void QRLManagedSSHConfig::write_now()
{
    m_write_timer.stop();
    write_file();
}

void QRLManagedSSHConfig::write_file()
{
    if (!m_enabled)
        return;
    QFile current(m_paths.managed_file);
    // Signed in (at start-up, from the keychain) but the list not fetched yet: the entries of
    // the last session stay until it arrives.
    if (m_api && m_api->signed_in() && !m_have_list && current.exists())
        return;
    log_refused_boxes();
    const QByteArray wanted = text();
    // Equal text is not enough: a file with mode 0644 is written again to narrow its permissions.
    // One that cannot be opened for reading is written too.
    if (current.open(QIODevice::ReadOnly) && current.readAll() == wanted &&
        (current.permissions() & ~OWNER_ONLY) == 0)
        return;
    current.close();
    QDir().mkpath(QFileInfo(m_paths.managed_file).absolutePath());
    // The text goes into a temporary file that takes the real name at commit(), so a failure
    // leaves the former file in place and ssh never reads half an entry. Permissions are set
    // before that, so the new file does not appear under its name with wider ones.
    QSaveFile file(m_paths.managed_file);
    if (!file.open(QIODevice::WriteOnly) || file.write(wanted) != wanted.size() ||
        !file.setPermissions(OWNER_ONLY) || !file.commit())
        qCWarning(lcTasks) << "could not write" << m_paths.managed_file << ":"
                           << file.errorString();
}

// Only NotWritable asks the user to add the line by hand; another outcome clears an earlier
// request.
void QRLManagedSSHConfig::install_include()
{
    const QRLSSHConfigInclude::Result result = m_include.install();
    if (result.outcome == QRLSSHConfigInclude::Outcome::NotWritable)
        set_manual_include(QString::fromUtf8(m_include.include_line()), result.reason);
    else
        set_manual_include({}, {});
}

// A non-empty line also tells ssh_destination() that the Include is not in place, so it must be
// cleared once that is solved.
void QRLManagedSSHConfig::set_manual_include(const QString &line, const QString &reason)
{
    if (line == m_manual_include_line && reason == m_manual_include_reason)
        return;
    m_manual_include_line = line;
    m_manual_include_reason = reason;
    Q_EMIT manual_include_changed();
}
