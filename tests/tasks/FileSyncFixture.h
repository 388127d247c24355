#pragma once

// What the file sync tests share: an app whose boxes make their file sync configuration with
// shortened timings, an observable "connected" flag, and a dev service box that the app's key
// pair can log into, with its workspace at hand.

#include "QRLApp.h"
#include "QRLAppNotifier.h"
#include "QRLBox.h"
#include "QRLBoxFileSync.h"
#include "QRLConnectedState.h"
#include "QRLDevService.h"
#include "QRLFileSyncTask.h"
#include "QRLKeyValueStore.h"
#include "QRLMixPanel.h"
#include "QRLNotifier.h"
#include "QRLSSHKeyPair.h"
#include "QRLSettings.h"
#include "QRLTaskManager.h"
#include "QRLTestMain.h"
#include "QRLUser.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QMap>
#include <QProcess>
#include <QSaveFile>
#include <QUuid>

#include <memory>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace FileSyncFixture {

inline constexpr int WAIT_MS = 60000;

// The arguments of every run of a task, in order.
struct Runs
{
    explicit Runs(QRLFileSyncTask *task)
    {
        QObject::connect(task, &QRLTask::child_process_changed, task, [this, task] {
            if (task->child_process())
                arguments << task->child_process()->arguments();
        });
    }
    QList<QStringList> arguments;
};

class App : public QRLAppInterface
{
public:
    App()
    {
        user.set_id(QVariant(qlonglong(5)));
        user.set_username(QStringLiteral("demo"));
        user.set_email(QStringLiteral("demo@example.test"));
    }
    QRLTaskManager *task_manager() const override { return &manager; }
    QRLUser *current_user() const override { return &user; }
    QRLSSHKeyPair *ssh_key_pair() const override { return key_pair.get(); }
    QRLNotifier *notifier() const override { return notifications.get(); }
    // The app's own notifier words the events and shows them through notifier().
    void report(const QRLUserEvent &event) override { app_notifier.report(event); }
    QRLAppNotifier app_notifier;
    // A notification's "Resolve…" or "Review…": the boxes whose sync pane was asked for.
    void open_file_sync_preferences(const QString &box_name) override
    {
        opened_file_sync << box_name;
    }
    QStringList opened_file_sync;
    bool connected() const override { return connection.connected(); }
    QObject *app_object() const override { return &connection; }
    QRLConnectionHold *connection_hold() const override { return connection.connection_hold(); }
    QRLBoxFileSyncService *make_file_sync(QRLBox *box) const override
    {
        return new QRLBoxFileSync(box, timing);
    }

    QRLFileSyncTask::Timing timing;
    mutable QRLTaskManager manager;
    mutable QRLUser user;
    mutable QRLConnectedState connection{true};
    std::unique_ptr<QRLSSHKeyPair> key_pair;
    std::unique_ptr<QRLNotifier> notifications;
};

// The name the boxes accept logins for (see DevBoxServers).
inline QString login_name()
{
    if (::getuid() == 0)
        return QStringLiteral("quarlo");
    const passwd *pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// A fresh preference store and settings whose box user is the boxes' login name.
inline void install_settings_and_store()
{
    QRLSettingsRecord settings;
    settings.env = QStringLiteral("test");
    settings.box_user = login_name();
    qrl_install_settings(settings);
    qrl_install_store(std::make_unique<QRLKeyValueStore>(
        QRLTest::home() + QStringLiteral("/store-") +
        QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".json")));
}

inline QRLBoxFileSync *file_sync_of(QRLBox *box)
{
    return qrl_configuration(box->file_sync());
}

inline QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           file.commit();
}

// Every file below root (relative path -> SHA-256), unison's own temporary files included.
inline QMap<QString, QByteArray> tree(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path),
                     QCryptographicHash::hash(read_file(path), QCryptographicHash::Sha256));
    }
    return files;
}

// Runs git in a folder (as the box's user for a box's workspace, as the box would); its output,
// or none when git failed.
inline std::optional<QString> git(const QString &dir, const QStringList &arguments,
                                  bool in_box = false)
{
    QStringList command{"git", "--no-optional-locks",     "-c", "safe.directory=*",
                        "-c",  "user.name=Dev",           "-c", "user.email=dev@example.test",
                        "-c",  "init.defaultBranch=main", "-C", dir};
    command << arguments;
    if (in_box && ::getuid() == 0)
        command = QStringList{"runuser", "-u", "quarlo", "--"} + command;
    QProcess process;
    process.start(command.takeFirst(), command);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning().noquote() << "git" << arguments << "in" << dir
                             << "failed:" << process.readAllStandardError();
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// A running box of the dev service that the app's key pair (made in the private HOME and
// registered with the service) can log into. Analytics go to the service too.
struct Box
{
    QRLDevService service;
    QString token;
    QJsonObject json;

    QString start(App &app)
    {
        if (!service.start())
            return service.error();
        token = service.access_token();
        if (token.isEmpty())
            return QStringLiteral("no access token");
        QRLSettingsRecord settings = qrl_settings();
        settings.mixpanel_host = service.host();
        qrl_install_settings(settings);
        QRLMixPanel::set_token(QRLDevService::analytics_token);
        QRLMixPanel::set_current_user(&app.user);
        app.key_pair = std::make_unique<QRLSSHKeyPair>();
        try {
            app.key_pair->generate();
            app.key_pair->find_keys();
            const QString key = app.key_pair->read_public_key();
            const QRLDevService::Reply added = service.api("POST", QStringLiteral("/public_keys"),
                                                           token, {{"public_key[key]", key}});
            if (added.status != 201)
                return QStringLiteral("key not registered: %1").arg(added.status);
        } catch (...) {
            return QStringLiteral("no key pair");
        }
        for (int attempt = 0; attempt < 200; ++attempt) {
            const QJsonObject box = service.box(1);
            if (box.value(QStringLiteral("state")).toString() == QRLBox::STATE_RUNNING &&
                box.value(QStringLiteral("port")).toInt() > 0) {
                json = box;
                return {};
            }
            QTest::qWait(50); // the service starts its box right after its own start
        }
        return QStringLiteral("box 1 did not start");
    }

    // The names of the analytics events about box 1 the service received.
    QStringList analytics_events()
    {
        QStringList names;
        for (const QJsonValue &event : service.analytics_events()) {
            if (event[QLatin1String("properties")][QLatin1String("box_id")].toInt() == 1)
                names << event[QLatin1String("event")].toString();
        }
        return names;
    }

    // A new app-side box object for the service's box 1.
    std::unique_ptr<QRLBox> make_box() const { return std::make_unique<QRLBox>(json); }

    QString workspace() const
    {
        return service.data_dir() + QStringLiteral("/boxes/1/home/workspace");
    }

    // Writes a file in the workspace as the box's user would.
    bool write(const QString &relative, const QByteArray &content) const
    {
        return write_in_workspace(workspace(), relative, content);
    }

    QString workspace_of(qint64 id) const
    {
        return service.data_dir() + QStringLiteral("/boxes/%1/home/workspace").arg(id);
    }

    // Writes a file in a box's workspace as the box's user would.
    static bool write_in_workspace(const QString &workspace, const QString &relative,
                                   const QByteArray &content)
    {
        const QString path = workspace + QLatin1Char('/') + relative;
        // The folders made for it are the user's too, or unison could not write in them.
        QStringList made{path};
        for (QString dir = QFileInfo(path).path();
             dir.size() > workspace.size() && !QFileInfo::exists(dir); dir = QFileInfo(dir).path())
            made << dir;
        if (!write_file(path, content))
            return false;
        if (::getuid() == 0) {
            const passwd *pw = ::getpwnam("quarlo");
            if (!pw)
                return false;
            for (const QString &entry : made) {
                if (::chown(QFile::encodeName(entry).constData(), pw->pw_uid, pw->pw_gid) != 0)
                    return false;
            }
        }
        return true;
    }

    // A new running box of the demo user, its app-side object and its workspace; a null
    // object when the service did not start it.
    std::unique_ptr<QRLBox> make_running_box(const QString &name)
    {
        const qint64 id =
            service.create_box(QStringLiteral("demo"), name, QRLBox::STATE_RUNNING)["id"]
                .toInteger();
        for (int attempt = 0; id > 0 && attempt < 400; ++attempt) {
            const QJsonObject box = service.box(id);
            if (box.value(QStringLiteral("state")).toString() == QRLBox::STATE_RUNNING &&
                box.value(QStringLiteral("port")).toInt() > 0)
                return std::make_unique<QRLBox>(box);
            QTest::qWait(50);
        }
        return nullptr;
    }
};

} // namespace FileSyncFixture
