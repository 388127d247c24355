#pragma once

// What the end-to-end tests share: the real app (its test build, quarlo-automated) started from an
// empty HOME in a virtual X session, against a dev service of its own and the session's real
// keyring, driven through the automation handle on the session bus (tests/e2e/app); quarloctl run
// as the user runs it; and the small helpers their steps wait with. A test class derives from the
// fixture and starts the pieces it needs in its initTestCase().

#include "QRLDevService.h"
#include "QRLProcessTable.h"
#include "QRLXvfb.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QtTest>
#include <csignal>

namespace {

// Upper bound of every wait: two cores, shared with other work.
constexpr int WAIT_MS = 120000;

const QString KEYCHAIN_SERVICE = QStringLiteral("Quarlo (development)");

// The value at a path of keys; in an array, the element whose "name" or "text" is the key.
QJsonValue pick(QJsonValue value, const QStringList &path)
{
    for (const QString &key : path) {
        if (value.isObject()) {
            value = value.toObject().value(key);
            continue;
        }
        const QJsonArray array = value.toArray();
        value = QJsonValue::Undefined;
        for (const QJsonValue &element : array) {
            if (element[QLatin1String("name")].toString() == key ||
                element[QLatin1String("text")].toString() == key) {
                value = element;
                break;
            }
        }
    }
    return value;
}

// Every process below `root`.
QList<qint64> descendants(qint64 root)
{
    QList<qint64> found;
    for (const QRLProcessTable::Stat &process : QRLProcessTable::descendants(root))
        found.append(process.pid);
    return found;
}

// The parent test dying (a crash, a time-out kill) ends the process too.
void end_with_parent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           file.commit();
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The login name of the boxes (see the dev service's box servers).
QString box_login()
{
    if (::geteuid() == 0)
        return QStringLiteral("quarlo");
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

} // namespace

class QRLEndToEndFixture : public QObject
{
protected:
    QTemporaryDir m_scratch;
    QString m_home;
    QRLXvfb m_xvfb;
    QProcess m_trayer;
    QRLDevService m_service;
    QProcess m_app;
    QString m_bus_name;
    QJsonObject m_last_state;

    QJsonObject state()
    {
        QDBusInterface automation(m_bus_name, QStringLiteral("/org/quarlo/Automation"),
                                  QStringLiteral("org.quarlo.Automation"));
        automation.setTimeout(WAIT_MS / 4);
        const QDBusReply<QString> reply = automation.call(QStringLiteral("state"));
        if (!reply.isValid())
            return {};
        m_last_state = QJsonDocument::fromJson(reply.value().toUtf8()).object();
        return m_last_state;
    }
    QJsonValue at(const QStringList &path) { return pick(state(), path); }
    // Whether a window with that title is shown.
    bool shown_window(const QString &title)
    {
        for (const QJsonValue &window : state().value(QLatin1String("windows")).toArray())
            if (window[QLatin1String("title")].toString() == title)
                return true;
        return false;
    }

    template <typename... Args> bool act(const char *method, Args... args)
    {
        QDBusInterface automation(m_bus_name, QStringLiteral("/org/quarlo/Automation"),
                                  QStringLiteral("org.quarlo.Automation"));
        automation.setTimeout(WAIT_MS / 4);
        const QDBusReply<bool> reply =
            automation.call(QLatin1String(method), QVariant::fromValue(args)...);
        return reply.isValid() && reply.value();
    }

    // Items of this keychain service in the session's Secret Service (paths only: the secret
    // is never read). -1 when the service does not answer.
    int keychain_items()
    {
        QDBusInterface secrets(QStringLiteral("org.freedesktop.secrets"),
                               QStringLiteral("/org/freedesktop/secrets"),
                               QStringLiteral("org.freedesktop.Secret.Service"));
        qDBusRegisterMetaType<QMap<QString, QString>>();
        const QMap<QString, QString> attributes{{QStringLiteral("server"), KEYCHAIN_SERVICE}};
        const QDBusMessage reply =
            secrets.call(QStringLiteral("SearchItems"), QVariant::fromValue(attributes));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            return -1;
        int count = 0;
        for (const QVariant &paths : reply.arguments())
            count += int(qdbus_cast<QList<QDBusObjectPath>>(paths).size());
        return count;
    }

    QJsonObject service_box(const QString &name)
    {
        for (const QJsonValue &box : m_service.boxes())
            if (box[QLatin1String("name")].toString() == name)
                return box.toObject();
        return {};
    }

    QString workspace(const QJsonObject &box) const
    {
        return QStringLiteral("%1/boxes/%2/home/workspace")
            .arg(m_service.data_dir())
            .arg(box.value(QLatin1String("id")).toInteger());
    }

    // Runs an X client on the virtual display; its output, or a null array when it failed.
    QByteArray x_client(const QString &program, const QStringList &arguments)
    {
        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
        client.setProcessEnvironment(env);
        client.start(program, arguments);
        if (!client.waitForFinished(WAIT_MS) || client.exitStatus() != QProcess::NormalExit ||
            client.exitCode() != 0)
            return {};
        const QByteArray output = client.readAllStandardOutput();
        return output.isNull() ? QByteArray("") : output;
    }

    bool start_trayer()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
        m_trayer.setProcessEnvironment(env);
        m_trayer.setChildProcessModifier(end_with_parent);
        m_trayer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_trayer.start(QStringLiteral("trayer"),
                       {"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                        "24", "--transparent", "true", "--alpha", "0"});
        if (!m_trayer.waitForStarted(WAIT_MS))
            return false;
        // Its panel mapped: it holds the tray selection by then.
        return QTest::qWaitFor([&] { return !tray_panel().isNull(); }, WAIT_MS);
    }

    // Where the tray host's panel is on the screen; null while it shows none.
    QRect tray_panel()
    {
        const QByteArray shell =
            x_client(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--class", "trayer",
                                                 "getwindowgeometry", "--shell", "%@"});
        QMap<QByteArray, int> values;
        for (const QByteArray &line : shell.split('\n')) {
            const QList<QByteArray> pair = line.split('=');
            if (pair.size() == 2)
                values[pair[0]] = pair[1].toInt();
            if (line.startsWith("SCREEN") && values["WIDTH"] > 0 && values["X"] >= 0)
                return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
        }
        return {};
    }

    // An empty HOME (no SSH key either) but for the address of the dev service.
    QString prepare_home()
    {
        m_home = m_scratch.filePath(QStringLiteral("home"));
        const QJsonObject info{{"QRLHost", m_service.host()},
                               {"QRLMixPanelHost", m_service.host()},
                               {"QRLPusherHost", m_service.push_host()},
                               {"QRLBoxUser", box_login()}};
        if (!write_file(m_home + QStringLiteral("/.config/Quarlo/Info.json"),
                        QJsonDocument(info).toJson()))
            return QStringLiteral("cannot write the configuration");
        // A terminal that records how it was started and runs the command with a few lines
        // typed in, keeping what comes out.
        const QString terminal = m_home + QStringLiteral("/bin/x-terminal-emulator");
        if (!write_file(terminal, R"(#!/bin/sh
printf '%s\n' "$@" > "$HOME/terminal-arguments"
[ "$1" = -e ] && shift
echo 'echo shell-of-$(whoami); exit' | "$@" > "$HOME/terminal-output" 2>&1
)") || !QFile::setPermissions(terminal, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return QStringLiteral("cannot write the stand-in terminal");
        return {};
    }

    QProcessEnvironment app_environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_home + QStringLiteral("/.local/state"));
        env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QUARLO_RESOURCES_DIR")); // the build's own resources
        // The stand-in terminal comes first.
        env.remove(QStringLiteral("TERMINAL"));
        env.insert(QStringLiteral("PATH"),
                   m_home + QStringLiteral("/bin:") + env.value(QStringLiteral("PATH")));
        return env;
    }

    bool launch_app()
    {
        QProcessEnvironment env = app_environment();
        m_bus_name = QStringLiteral("org.quarlo.Automation.e2e%1").arg(::getpid());
        env.insert(QStringLiteral("QUARLO_AUTOMATION"), m_bus_name);
        m_app.setProcessEnvironment(env);
        m_app.setWorkingDirectory(m_home);
        m_app.setProcessChannelMode(QProcess::MergedChannels);
        m_app.setChildProcessModifier(end_with_parent);
        m_app.start(qEnvironmentVariable("QUARLO_BUILD_DIR") +
                    QStringLiteral("/bin/quarlo-automated"));
        if (!m_app.waitForStarted(WAIT_MS))
            return false;
        return QTest::qWaitFor(
                   [&] {
                       return m_app.state() != QProcess::Running ||
                              QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                  m_bus_name);
                   },
                   WAIT_MS) &&
               m_app.state() == QProcess::Running;
    }

    struct CtlRun
    {
        int status = -1; // -1: did not end normally
        QByteArray out, err;
    };
    // quarloctl as the user runs it, with the app's HOME. The ssh it runs is a stand-in that
    // reads the app's ~/.ssh/config: OpenSSH takes "~" from the account database, not from
    // HOME, and would read another file here.
    CtlRun quarloctl(const QStringList &arguments)
    {
        const QString bin = m_scratch.filePath(QStringLiteral("bin"));
        if (!QFileInfo::exists(bin + QStringLiteral("/ssh"))) {
            const QString ssh = QStandardPaths::findExecutable(QStringLiteral("ssh"));
            write_file(bin + QStringLiteral("/ssh"),
                       "#!/bin/sh\nexec " + ssh.toUtf8() +
                           " -F \"$HOME/.ssh/config\" -o BatchMode=yes \"$@\"\n");
            QFile::setPermissions(bin + QStringLiteral("/ssh"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QProcess ctl;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home);
        env.insert(QStringLiteral("PATH"),
                   bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        ctl.setProcessEnvironment(env);
        ctl.start(qEnvironmentVariable("QUARLO_BUILD_DIR") + QStringLiteral("/bin/quarloctl"),
                  arguments);
        CtlRun run;
        if (!ctl.waitForFinished(WAIT_MS)) {
            ctl.kill();
            ctl.waitForFinished(WAIT_MS / 4);
            return run;
        }
        run.status = ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1;
        run.out = ctl.readAllStandardOutput();
        run.err = ctl.readAllStandardError();
        return run;
    }
    QJsonObject ctl_status()
    {
        const CtlRun run = quarloctl({QStringLiteral("status"), QStringLiteral("--json")});
        if (run.status != 0)
            qWarning().noquote() << "quarloctl status:" << run.status << run.err;
        return run.status == 0 ? QJsonDocument::fromJson(run.out).object() : QJsonObject();
    }
    QString managed_ssh_config() const
    {
        return m_home + QStringLiteral("/.config/Quarlo/ssh_config");
    }

    // Ends the app (as the session would: SIGTERM), then whatever it left behind.
    void stop_app()
    {
        if (m_app.state() == QProcess::NotRunning)
            return;
        const QList<qint64> left = descendants(m_app.processId());
        m_app.terminate();
        if (!m_app.waitForFinished(WAIT_MS / 4)) {
            m_app.kill();
            m_app.waitForFinished(WAIT_MS / 4);
        }
        for (const qint64 pid : left)
            ::kill(pid_t(pid), SIGKILL);
    }
};
