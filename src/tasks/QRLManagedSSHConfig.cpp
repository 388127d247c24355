#include "QRLManagedSSHConfig.h"

#include "QRLAPI.h"
#include "QRLBoxCollection.h"
#include "QRLBoxSSH.h"
#include "QRLFileSyncFolders.h"
#include "QRLKeyValueStore.h"
#include "QRLLog.h"
#include "QRLPaths.h"
#include "QRLPreferences.h"
#include "QRLSSHKeyPair.h"
#include "QRLUser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace {

// A value as OpenSSH reads it back: "%" would start a token and white space would end the
// value.
QByteArray config_value(const QString &value)
{
    QByteArray text = QFile::encodeName(value);
    text.replace('%', "%%");
    if (text.contains(' ') || text.contains('\t'))
        return '"' + text + '"';
    return text;
}

constexpr QFile::Permissions OWNER_ONLY =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;

} // namespace

QRLManagedSSHConfig::Paths QRLManagedSSHConfig::Paths::standard()
{
    const passwd *account = ::getpwuid(::getuid());
    return {QRLPaths::config_dir() + QStringLiteral("/ssh_config"),
            QDir::homePath() + QStringLiteral("/.ssh/config"),
            account ? QFile::decodeName(account->pw_dir) + QStringLiteral("/.ssh/config")
                    : QString()};
}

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
        m_have_list = m_boxes->count() > 0;
        follow_boxes();
        observe(m_boxes, QStringLiteral("content"), [this](const QVariant &, const QRLChange &) {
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

QHash<qlonglong, QString> QRLManagedSSHConfig::aliases() const
{
    QHash<qlonglong, QString> result;
    if (!m_boxes)
        return result;
    QList<std::shared_ptr<QRLBox>> boxes = m_boxes->boxes();
    // The box with the lower id keeps the plain alias: it does not move when a newer box with
    // the same name appears.
    std::sort(boxes.begin(), boxes.end(), [](const auto &a, const auto &b) {
        return a->id().toLongLong() < b->id().toLongLong();
    });
    const QVariant user_id = m_user ? m_user->id() : QVariant();
    QSet<QString> taken;
    for (const auto &box : std::as_const(boxes)) {
        const QString base =
            QRLFileSyncFolders::folder_for(user_id, box->id(), box->name()).toLower();
        QString alias = base + ALIAS_SUFFIX;
        if (taken.contains(alias))
            alias =
                base + QLatin1Char('-') + QString::number(box->id().toLongLong()) + ALIAS_SUFFIX;
        taken.insert(alias);
        result.insert(box->id().toLongLong(), alias);
    }
    return result;
}

QString QRLManagedSSHConfig::alias_for(const QVariant &box_id) const
{
    return aliases().value(box_id.toLongLong());
}

QStringList QRLManagedSSHConfig::ssh_destination(const QRLBox &box)
{
    const QString ours = QFileInfo(m_paths.user_config).canonicalFilePath();
    if (!m_enabled || !m_manual_include_line.isEmpty() || ours.isEmpty() ||
        ours != QFileInfo(m_paths.openssh_user_config).canonicalFilePath() ||
        !QRLBoxSSH::is_usable_host(box.host()) || !box.port().isValid())
        return {};
    const QString alias = alias_for(box.id());
    if (alias.isEmpty())
        return {};
    write_now(); // a port that changed a moment ago
    // A name from the service may begin with "-": ssh must not read it as an option.
    return {QStringLiteral("--"), alias};
}

QByteArray QRLManagedSSHConfig::text() const
{
    QByteArray text = "# Written by Quarlo for your boxes; it rewrites this file whenever they "
                      "change, so edits here do not last.\n";
    if (!m_api || !m_api->signed_in() || !m_boxes)
        return text;
    const QHash<qlonglong, QString> alias_of = aliases();
    QList<std::shared_ptr<QRLBox>> boxes = m_boxes->boxes();
    std::sort(boxes.begin(), boxes.end(), [](const auto &a, const auto &b) {
        return a->id().toLongLong() < b->id().toLongLong();
    });
    const QString key = m_key_pair ? m_key_pair->private_key_path() : QString();
    for (const auto &box : std::as_const(boxes)) {
        const QString host = QRLBoxSSH::sanitize(box->host());
        if (!QRLBoxSSH::is_usable_host(box->host()) || !box->port().isValid())
            continue;
        text += "\nHost " + alias_of.value(box->id().toLongLong()).toUtf8() + '\n';
        text += "    HostName " + host.toUtf8() + '\n';
        text += "    Port " + QByteArray::number(box->port().toLongLong()) + '\n';
        text += "    User " + config_value(QRLBoxSSH::user()) + '\n';
        if (!key.isEmpty()) {
            text += "    IdentityFile " + config_value(key) + '\n';
            text += "    IdentitiesOnly yes\n";
        }
        text += "    UserKnownHostsFile " + config_value(QRLBoxSSH::known_hosts_file()) + '\n';
        text += "    StrictHostKeyChecking accept-new\n";
    }
    return text;
}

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

void QRLManagedSSHConfig::schedule_write()
{
    // Changes of the key pair arrive on a worker thread; the timer lives on ours.
    QMetaObject::invokeMethod(
        this, [this] { m_write_timer.start(); }, Qt::AutoConnection);
}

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
    const QByteArray wanted = text();
    if (current.open(QIODevice::ReadOnly) && current.readAll() == wanted &&
        (current.permissions() & ~OWNER_ONLY) == 0)
        return;
    current.close();
    QDir().mkpath(QFileInfo(m_paths.managed_file).absolutePath());
    QSaveFile file(m_paths.managed_file);
    if (!file.open(QIODevice::WriteOnly) || file.write(wanted) != wanted.size() ||
        !file.setPermissions(OWNER_ONLY) || !file.commit())
        qCWarning(lcTasks) << "could not write" << m_paths.managed_file << ":"
                           << file.errorString();
}

void QRLManagedSSHConfig::install_include()
{
    const QRLSSHConfigInclude::Result result = m_include.install();
    if (result.outcome == QRLSSHConfigInclude::Outcome::NotWritable)
        set_manual_include(QString::fromUtf8(m_include.include_line()), result.reason);
    else
        set_manual_include({}, {});
}

void QRLManagedSSHConfig::set_manual_include(const QString &line, const QString &reason)
{
    if (line == m_manual_include_line && reason == m_manual_include_reason)
        return;
    m_manual_include_line = line;
    m_manual_include_reason = reason;
    Q_EMIT manual_include_changed();
}
