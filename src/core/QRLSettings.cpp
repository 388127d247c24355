/*
 * Builds the settings record from two JSON files and facts about the system, and keeps one copy
 * for the process. The first qrl_settings() call reads the bundled file, lays the user's file over
 * it and lets QRLSettingsRecord::from compose the fields. from reads no files itself, so it can be
 * given made-up input. A record installed beforehand takes the place of the built one.
 */
#include "QRLSettings.h"

#include "QRLLog.h"
#include "QRLPaths.h"

#include <QFile>
#include <QJsonDocument>
#include <QLocale>
#include <QMutex>
#include <QSysInfo>
#include <optional>

namespace {

// A file that cannot be opened gives an empty object without a warning, since having no user-level
// file is normal; one that cannot be used is logged.
QJsonObject read_json_object(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // A top-level array parses without error, so the object check is needed as well.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(lcCore) << "ignoring malformed configuration" << path << error.errorString();
        return {};
    }
    return document.object();
}

// The bundled Info.json, with single keys overridden by the user-level one.
QJsonObject application_info()
{
    QJsonObject info = read_json_object(QRLPaths::resource(QStringLiteral("Info.json")));
    const QJsonObject overrides =
        read_json_object(QRLPaths::config_dir() + QStringLiteral("/Info.json"));
    // The merge is shallow: an override whose value is an object replaces the bundled value whole.
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        info.insert(it.key(), it.value());
    return info;
}

QString os_release_name()
{
    QFile file(QStringLiteral("/etc/os-release"));
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            // Matching at the start of the line keeps PRETTY_NAME= out. NAME="Debian GNU/Linux"
            // becomes Debian GNU/Linux once the five leading characters and the quotes are
            // dropped.
            if (line.startsWith(QLatin1String("NAME="))) {
                QString value = line.mid(5);
                if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
                    value.endsWith(QLatin1Char('"')))
                    value = value.mid(1, value.size() - 2);
                return value;
            }
        }
    }
    return QSysInfo::productType();
}

QMutex g_mutex;
std::optional<QRLSettingsRecord> g_settings;

} // namespace

QRLSettingsRecord QRLSettingsRecord::from(const QJsonObject &info, const System &system)
{
    // A missing key is a null field, and an empty string inside composed fields.
    const auto key = [&](const char *name) {
        // A value of another type, such as a number, counts as missing.
        const QJsonValue value = info.value(QLatin1String(name));
        return value.isString() ? value.toString() : QString();
    };
    QRLSettingsRecord r;
    r.env = key("QRLEnv");
    r.host = key("QRLHost");
    r.oauth_client_id = key("QRLOAuthClientID");
    r.oauth_client_secret = key("QRLOAuthClientSecret");
    r.pusher_key = key("QRLPusherKey");
    r.mixpanel_token = key("QRLMixPanelToken");
    r.pusher_host = key("QRLPusherHost");
    r.mixpanel_host = key("QRLMixPanelHost");
    // The default applies only when the key is absent; a key set to an empty string keeps the
    // empty name.
    r.box_user =
        info.contains(QLatin1String("QRLBoxUser")) ? key("QRLBoxUser") : QStringLiteral("quarlo");

    const QString name = key("CFBundleName");
    const QString short_version = key("CFBundleShortVersionString");
    const QString git_hash = key("QRLGitHash");
    r.short_version = short_version;
    r.git_hash = git_hash;
    // With the name Quarlo, production gives "Quarlo" and staging gives "Quarlo (staging)", so the
    // environments use separate names.
    r.keychain_service_name = r.env == QLatin1String("production")
                                  ? name
                                  : name + QStringLiteral(" (") + r.env + QStringLiteral(")");
    r.version =
        QStringLiteral("v") + short_version + QStringLiteral(" (") + git_hash + QStringLiteral(")");
    r.user_agent = QStringLiteral("QuarloMac/") + short_version + QStringLiteral(" (") +
                   system.product_name + QStringLiteral("; ") + system.product_version +
                   QLatin1Char(' ') + system.build_version + QStringLiteral("; ") + system.locale +
                   QStringLiteral(") quarlo-mac/") + git_hash;
    return r;
}

QRLSettingsRecord::System QRLSettingsRecord::current_system()
{
    return System{os_release_name(), QSysInfo::productVersion(), QSysInfo::kernelVersion(),
                  QLocale::system().name()};
}

const QRLSettingsRecord &qrl_settings()
{
    // The lock covers the check and the building, so two threads cannot both build. The returned
    // reference is used after it is released, so the record must not be replaced once it is in
    // use.
    QMutexLocker lock(&g_mutex);
    if (!g_settings)
        g_settings =
            QRLSettingsRecord::from(application_info(), QRLSettingsRecord::current_system());
    return *g_settings;
}

void qrl_install_settings(const QRLSettingsRecord &settings)
{
    QMutexLocker lock(&g_mutex);
    g_settings = settings;
}
