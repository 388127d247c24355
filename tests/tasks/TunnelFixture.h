#pragma once

// Helpers shared by the tunnel tests: an application with everything the tunnel configuration
// reaches through QRLApp, and a stand-in ssh launcher for tests that need no real connection.

#include "QRLApp.h"
#include "QRLAppNotifier.h"
#include "QRLBox.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLConnectedState.h"
#include "QRLKeyValueStore.h"
#include "QRLNotifier.h"
#include "QRLPreferences.h"
#include "QRLProcessTable.h"
#include "QRLSSHKeyPair.h"
#include "QRLSSHTunnelTask.h"
#include "QRLTaskManager.h"
#include "QRLUser.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <memory>
#include <unistd.h>

namespace TunnelFixture {

// Upper bound of every wait.
constexpr int WAIT_MS = 30000;

class App : public QRLAppInterface
{
public:
    App() { user.update_attributes(QJsonObject{{"id", 12}, {"username", "demo"}}); }

    QRLTaskManager *task_manager() const override { return &manager; }
    QRLNotifier *notifier() const override { return notifier_object.get(); }
    // The app's own notifier words the events and shows them through notifier().
    void report(const QRLUserEvent &event) override { app_notifier.report(event); }
    QRLAppNotifier app_notifier;
    QRLUser *current_user() const override { return &user; }
    QRLSSHKeyPair *ssh_key_pair() const override { return key_pair.get(); }
    bool connected() const override { return controller.connected(); }
    QObject *app_object() const override { return &controller; }
    QRLConnectionHold *connection_hold() const override { return controller.connection_hold(); }
    QRLBoxTunnelsService *make_ssh_tunnels(QRLBox *box) const override
    {
        return new QRLBoxSSHTunnels(box, task_options);
    }

    mutable QRLTaskManager manager;
    mutable QRLUser user;
    mutable QRLConnectedState controller{true};
    std::unique_ptr<QRLNotifier> notifier_object; // after the notification service started
    std::unique_ptr<QRLSSHKeyPair> key_pair;
    QRLSSHTunnelTask::Options task_options{.restart_delay = std::chrono::milliseconds(50)};
};

// A preference store in dir with desktop notifications on.
inline void install_store(const QString &dir)
{
    qrl_install_store(std::make_unique<QRLKeyValueStore>(dir + QStringLiteral("/prefs.json")));
    QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, true);
}

// Writes a quarlo-ssh into dir that prints $FAKE_SSH_SAY (when set) to standard error and then
// sleeps (a control command, "-O ...", succeeds at once), and makes dir the folder of the app's
// helper programs.
inline bool install_fake_launcher(const QString &dir)
{
    QFile script(dir + QStringLiteral("/quarlo-ssh"));
    if (!script.open(QIODevice::WriteOnly))
        return false;
    script.write("#!/bin/sh\n"
                 "case \" $* \" in *\" -O \"*) exit 0 ;; esac\n"
                 "[ -n \"$FAKE_SSH_SAY\" ] && printf '%s\\n' \"$FAKE_SSH_SAY\" >&2\n"
                 "exec sleep 600\n");
    script.close();
    script.setPermissions(script.permissions() | QFile::ExeOwner);
    qputenv("QUARLO_LIBEXEC_DIR", QFile::encodeName(dir));
    return true;
}

inline QJsonObject box_attributes(qint64 id, const QString &state = QStringLiteral("running"),
                                  const QString &host = QStringLiteral("127.0.0.1"),
                                  int port = 2222)
{
    return QJsonObject{{"id", id},
                       {"name", QStringLiteral("box %1").arg(id)},
                       {"state", state},
                       {"host", host},
                       {"port", port}};
}

// This process's children but `except`, running or zombies, as /proc lists them (nothing is
// reaped here).
inline int child_processes(qint64 except = 0)
{
    int count = 0;
    for (const qint64 pid : QRLProcessTable::pids()) {
        const std::optional<QRLProcessTable::Stat> process = QRLProcessTable::stat(pid);
        if (process && process->parent == ::getpid() && pid != except)
            ++count;
    }
    return count;
}

inline QRLBoxSSHTunnels *tunnels_of(const QRLBox &box)
{
    return qrl_configuration(box.ssh_tunnels());
}

} // namespace TunnelFixture
