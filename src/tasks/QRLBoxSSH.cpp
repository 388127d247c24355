/*
 * Builds ssh argument lists for reaching a box, edits the known-hosts file through ssh-keygen, and
 * finds or kills this user's processes by name. A host passes through sanitize() before it reaches
 * a command line, and login() joins the result to the configured user name. No state is kept
 * between calls: settings, key pair and home directory are read anew, so a change shows in the
 * next list built.
 */
#include "QRLBoxSSH.h"

#include "QRLApp.h"
#include "QRLPaths.h"
#include "QRLSSHKeyPair.h"
#include "QRLSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace QRLBoxSSH {

QString sanitize(const QVariant &value)
{
    // Characters are dropped, not rejected: "box 1;x" becomes "box1x". An invalid variant gives an
    // empty string, which is_usable_host() turns down.
    static const QRegularExpression unsafe(QStringLiteral("[^a-zA-Z0-9\\-\\.]"));
    return value.toString().remove(unsafe);
}

QString user()
{
    const QString user = qrl_settings().box_user;
    return user.isEmpty() ? QStringLiteral("quarlo") : user;
}

QStringList liveness_options(const Liveness &liveness)
{
    // With the defaults a silent box is given up after about 60 x 2 = 120 seconds.
    return {QStringLiteral("-o"),
            QStringLiteral("TCPKeepAlive=yes"),
            QStringLiteral("-o"),
            QStringLiteral("ServerAliveInterval=%1").arg(liveness.alive_interval_s),
            QStringLiteral("-o"),
            QStringLiteral("ServerAliveCountMax=%1").arg(liveness.alive_count_max),
            QStringLiteral("-o"),
            QStringLiteral("ConnectTimeout=%1").arg(liveness.connect_timeout_s)};
}

bool is_usable_host(const QVariant &host)
{
    const QString sanitized = sanitize(host);
    // Tested after sanitizing, since removal can bring a dash to the front: "_-x" becomes "-x".
    return !sanitized.isEmpty() && !sanitized.startsWith(QLatin1Char('-'));
}

QString login(const QVariant &host)
{
    return user() + QLatin1Char('@') + sanitize(host);
}

QStringList command_arguments(const QVariant &host, const QVariant &port,
                              const QStringList &options, const QString &command)
{
    // ssh keeps the first value it gets for an option, so these settings win over the same ones in
    // `options`. BatchMode forbids questions, and accept-new records an unknown host without one
    // while still refusing a changed key.
    return QStringList{QStringLiteral("-T"),
                       QStringLiteral("-o"),
                       QStringLiteral("StrictHostKeyChecking=accept-new"),
                       QStringLiteral("-o"),
                       QStringLiteral("PreferredAuthentications=publickey"),
                       QStringLiteral("-o"),
                       QStringLiteral("BatchMode=yes")}
           << options << QStringLiteral("-p") << QString::number(port.toLongLong()) << login(host)
           << QStringLiteral("--") << command;
}

bool key_needs_passphrase()
{
    const QRLAppInterface *app = qrl_app();
    const QRLSSHKeyPair *key_pair = app ? app->ssh_key_pair() : nullptr;
    return key_pair && key_pair->needs_passphrase();
}

QString passphrase_needed_message()
{
    return QCoreApplication::translate(
        "QRLBoxSSH",
        "Your SSH key needs its passphrase. Add the key to your SSH agent (ssh-add) or unlock it "
        "in your keyring; Quarlo then uses it.");
}

QString known_hosts_file()
{
    return QDir::homePath() + QStringLiteral("/.ssh/known_hosts");
}

QStringList identity_options()
{
    QStringList options;
    const QRLAppInterface *app = qrl_app();
    const QRLSSHKeyPair *key_pair = app ? app->ssh_key_pair() : nullptr;
    // IdentitiesOnly keeps ssh from offering other keys the agent holds.
    if (key_pair && !key_pair->private_key_path().isEmpty())
        options << QStringLiteral("-i") << key_pair->private_key_path() << QStringLiteral("-o")
                << QStringLiteral("IdentitiesOnly=yes");
    options << QStringLiteral("-o") << QStringLiteral("UserKnownHostsFile=") + known_hosts_file();
    return options;
}

QStringList shell_command(const QVariant &host, const QVariant &port)
{
    // The program name comes first here, unlike in command_arguments(), and without -T and
    // BatchMode ssh can open a terminal and ask questions.
    return QStringList{QStringLiteral("ssh")} << identity_options() << QStringLiteral("-o")
                                              << QStringLiteral("StrictHostKeyChecking=accept-new")
                                              << QStringLiteral("-p")
                                              << QString::number(port.toInt()) << login(host);
}

bool forget_host_key(const QVariant &host, const QVariant &port)
{
    const QString name = sanitize(host);
    if (name.isEmpty())
        return false;
    // Keys of a non-standard port are recorded as "[host]:port".
    const int number = port.toInt();
    // A missing or non-numeric port reads as 0 and counts as the standard one: "box1" with 2222
    // gives "[box1]:2222", with 0 or 22 just "box1".
    const QString entry =
        number == 22 || number == 0 ? name : QStringLiteral("[%1]:%2").arg(name).arg(number);
    // Blocks until ssh-keygen ends; a failed start or a crash returns a negative code and so
    // counts as false too.
    return QProcess::execute(
               QStringLiteral("ssh-keygen"),
               {QStringLiteral("-R"), entry, QStringLiteral("-f"), known_hosts_file()}) == 0;
}

QString executable(const QString &name)
{
    return QRLPaths::helper(name);
}

bool process_is_named(pid_t pid, const QString &name)
{
    // A launcher that executes the real program keeps its name only as the program's argv[0]
    // ("exec -a"), so both the process name and argv[0] are compared.
    const QByteArray wanted = QFile::encodeName(name);
    const QByteArray dir = "/proc/" + QByteArray::number(pid);
    QFile comm(QString::fromLatin1(dir + "/comm"));
    QFile cmdline(QString::fromLatin1(dir + "/cmdline"));
    // The kernel cuts this name to 15 characters, so a longer one can match only through argv[0].
    const QByteArray process_name =
        comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
    QByteArray argv0 = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
    // Arguments are separated by NUL bytes: "/opt/a/quarlo-ssh\0-N\0" is cut to its first
    // argument, then to "quarlo-ssh".
    argv0.truncate(argv0.indexOf('\0') < 0 ? argv0.size() : argv0.indexOf('\0'));
    argv0 = argv0.mid(argv0.lastIndexOf('/') + 1);
    // Kernel threads have an empty command line, which an empty name would otherwise match.
    return !wanted.isEmpty() && (process_name == wanted || argv0 == wanted);
}

void kill_leftover_processes(const QString &name)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toLongLong(&numeric));
        // Skips entries such as "self", the init process and this program itself; kill() with pid
        // 0 would signal the whole process group.
        if (!numeric || pid <= 1 || pid == ::getpid())
            continue;
        struct stat info;
        const QByteArray dir = "/proc/" + entry.toLatin1();
        // stat() also fails when the process has ended since the listing.
        if (::stat(dir.constData(), &info) != 0 || info.st_uid != ::getuid())
            continue;
        if (process_is_named(pid, name))
            ::kill(pid, SIGKILL);
    }
}

} // namespace QRLBoxSSH
