#include "DevBoxServers.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QTcpServer>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcBoxes, "quarlo.devservice.boxes")

namespace {

const QString sshd_program = QStringLiteral("/usr/sbin/sshd");
const QString keygen_program = QStringLiteral("ssh-keygen");
const QString root_login = QStringLiteral("quarlo");
constexpr qint64 max_log_size = 1024 * 1024;

// State, parent, process group and session of a process, from /proc/<pid>/stat.
struct ProcessStat
{
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

// None when the process is gone.
std::optional<ProcessStat> process_stat(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.readAll();
    // "<pid> (<command, may hold spaces and parentheses>) <state> <ppid> <pgrp> <session> ..."
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 4 || fields.at(0).isEmpty())
        return std::nullopt;
    return ProcessStat{fields.at(0).at(0), pid_t(fields.at(1).toInt()), pid_t(fields.at(2).toInt()),
                       pid_t(fields.at(3).toInt())};
}

QList<pid_t> all_pids()
{
    QList<pid_t> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (ok)
            pids.append(pid);
    }
    return pids;
}

// The children of every process.
QHash<pid_t, QList<pid_t>> process_children()
{
    QHash<pid_t, QList<pid_t>> children;
    for (const pid_t pid : all_pids())
        if (const std::optional<ProcessStat> stat = process_stat(pid))
            children[stat->parent].append(pid);
    return children;
}

// Stops `root` (unless only_descendants) and all its descendants with SIGSTOP, so none of them
// can fork or exit unseen, and returns them. Repeats until no new descendant shows up.
QList<pid_t> freeze_tree(pid_t root, bool include_root)
{
    QSet<pid_t> frozen;
    QList<pid_t> order;
    if (include_root) {
        ::kill(root, SIGSTOP);
        frozen.insert(root);
        order.append(root);
    }
    for (int round = 0; round < 10; ++round) {
        const auto children = process_children();
        QList<pid_t> queue{root};
        QSet<pid_t> seen{root};
        bool found_new = false;
        while (!queue.isEmpty()) {
            const pid_t pid = queue.takeFirst();
            for (pid_t child : children.value(pid)) {
                if (seen.contains(child))
                    continue;
                seen.insert(child);
                queue.append(child);
                if (!frozen.contains(child)) {
                    ::kill(child, SIGSTOP);
                    frozen.insert(child);
                    order.append(child);
                    found_new = true;
                }
            }
        }
        if (!found_new)
            break;
    }
    return order;
}

// Gone or a zombie.
bool is_gone(pid_t pid)
{
    const std::optional<ProcessStat> stat = process_stat(pid);
    return !stat || stat->state == 'Z';
}

// What a symbolic link of /proc points to ("/usr/sbin/sshd", "socket:[123]"), empty when
// unreadable.
QByteArray link_target(const QString &path)
{
    char target[512];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return n > 0 ? QByteArray(target, n) : QByteArray();
}

bool runs_program(pid_t pid, const QString &program)
{
    return pid > 0 &&
           link_target(QStringLiteral("/proc/%1/exe").arg(pid)) == QFile::encodeName(program);
}

// Inodes of the TCP sockets on 127.0.0.1:<port> that are not listening: the connections a
// server on that port accepted.
QSet<QByteArray> connection_inodes(quint16 port)
{
    QSet<QByteArray> inodes;
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return inodes;
    const QByteArray local =
        "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    table.readLine(); // the column names
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
        // inode ..."; state 0A is LISTEN.
        if (fields.size() > 9 && fields.at(1) == local && fields.at(3) != "0A")
            inodes.insert(fields.at(9));
    }
    return inodes;
}

// SIGKILL to each, then waits (at most 3 s) until they are gone: killing takes effect
// asynchronously.
void kill_all(const QList<pid_t> &pids)
{
    for (pid_t pid : pids)
        ::kill(pid, SIGKILL);
    QDeadlineTimer deadline(3000);
    for (pid_t pid : pids) {
        while (!is_gone(pid) && !deadline.hasExpired())
            QThread::msleep(2);
    }
}

// Single-quoted for the shell.
QString shell_quoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A path as one argument of the server's config file, or empty when the file cannot hold it.
QString config_path(const QString &path)
{
    for (QChar c : path) {
        if (c.unicode() < 0x20 || c == QLatin1Char('"') || c == QLatin1Char('%') ||
            c == QLatin1Char('\'') || c == QLatin1Char('\\') || c == QLatin1Char('#'))
            return {};
    }
    return QLatin1Char('"') + path + QLatin1Char('"');
}

bool is_searchable_by(const QString &dir, uint uid, uint gid)
{
    struct stat st
    {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return true; // made by us later, searchable
    if (uid == 0)
        return true;
    if (st.st_uid == uid)
        return st.st_mode & S_IXUSR;
    if (st.st_gid == gid)
        return st.st_mode & S_IXGRP;
    return st.st_mode & S_IXOTH;
}

bool set_mode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool port_is_free(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

quint16 free_port()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// A plain OpenSSH public key line rebuilt from its parts, or empty when it is not one.
QString clean_key_line(const QString &line)
{
    static const QStringList types{
        QStringLiteral("ssh-ed25519"),
        QStringLiteral("ssh-rsa"),
        QStringLiteral("ssh-dss"),
        QStringLiteral("ecdsa-sha2-nistp256"),
        QStringLiteral("ecdsa-sha2-nistp384"),
        QStringLiteral("ecdsa-sha2-nistp521"),
        QStringLiteral("sk-ssh-ed25519@openssh.com"),
        QStringLiteral("sk-ecdsa-sha2-nistp256@openssh.com"),
    };
    const QStringList parts =
        line.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (parts.size() < 2 || !types.contains(parts.at(0)))
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(parts.at(1).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < 4)
        return {};
    // The blob starts with the key type as an SSH string: 32-bit length, then the name.
    const QByteArray type = parts.at(0).toLatin1();
    const QByteArray &blob = decoded.decoded;
    const quint32 length = (quint32(uchar(blob[0])) << 24) | (quint32(uchar(blob[1])) << 16) |
                           (quint32(uchar(blob[2])) << 8) | quint32(uchar(blob[3]));
    if (length != quint32(type.size()) || blob.mid(4, type.size()) != type)
        return {};
    QString comment = parts.mid(2).join(QLatin1Char(' '));
    comment.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    return comment.isEmpty()
               ? parts.at(0) + QLatin1Char(' ') + parts.at(1)
               : parts.at(0) + QLatin1Char(' ') + parts.at(1) + QLatin1Char(' ') + comment;
}

} // namespace

struct DevBoxServers::Box
{
    QProcess *process = nullptr;
    quint16 port = 0;
    bool ending = false;
};

DevBoxServers::DevBoxServers(const QString &data_dir, QObject *parent)
    : QObject(parent), m_data_dir(QDir(data_dir).absolutePath())
{
    m_as_root = ::geteuid() == 0;
    const struct passwd *pw = m_as_root ? ::getpwnam("quarlo") : ::getpwuid(::geteuid());
    if (pw) {
        m_login = QString::fromLocal8Bit(pw->pw_name);
        m_login_uid = pw->pw_uid;
        m_login_gid = pw->pw_gid;
        m_login_home = QString::fromLocal8Bit(pw->pw_dir);
    } else {
        m_login = m_as_root ? root_login : QString::fromLocal8Bit(qgetenv("USER"));
    }

    // The login user must reach each box's home, keys and session wrapper. Below a private
    // folder (root's home, say) it cannot: those then live in the login user's own home.
    m_user_root = m_data_dir + QStringLiteral("/boxes");
    if (m_as_root && pw) {
        // Folders of the system's temporary directory (a test's data dir, say) are made
        // searchable (not listable) by others; any other private folder is left as it is.
        const QString temp = QDir(QDir::tempPath()).canonicalPath() + QLatin1Char('/');
        QString ancestor = QFileInfo(m_data_dir).path();
        bool reachable = true;
        while (true) {
            if (!is_searchable_by(ancestor, m_login_uid, m_login_gid)) {
                const QString canonical = QFileInfo(ancestor).canonicalFilePath();
                struct stat st
                {};
                const bool ours = ::stat(QFile::encodeName(ancestor).constData(), &st) == 0 &&
                                  st.st_uid == ::geteuid();
                if (!ours || !canonical.startsWith(temp) ||
                    !set_mode(ancestor, (st.st_mode & 07777) | S_IXOTH))
                    reachable = false;
            }
            const QString up = QFileInfo(ancestor).path();
            if (up == ancestor)
                break;
            ancestor = up;
        }
        if (!reachable) {
            const QByteArray hash =
                QCryptographicHash::hash(QFile::encodeName(m_data_dir), QCryptographicHash::Sha1)
                    .toHex()
                    .left(12);
            m_user_root = m_login_home + QStringLiteral("/boxes-") + QString::fromLatin1(hash);
            qCInfo(lcBoxes) << "user" << m_login << "cannot enter" << m_data_dir
                            << "; box homes are under" << m_user_root;
        }
    }
    end_leftovers();
}

DevBoxServers::~DevBoxServers()
{
    stop_all();
}

QString DevBoxServers::login_name() const
{
    return m_login;
}

QString DevBoxServers::box_dir(qint64 box_id) const
{
    return m_data_dir + QStringLiteral("/boxes/") + QString::number(box_id);
}

QString DevBoxServers::user_area(qint64 box_id) const
{
    return m_user_root + QLatin1Char('/') + QString::number(box_id);
}

QString DevBoxServers::home_dir(qint64 box_id) const
{
    return user_area(box_id) + QStringLiteral("/home");
}

bool DevBoxServers::is_running(qint64 box_id) const
{
    const Box *box = m_boxes.value(box_id);
    return box && box->process->state() != QProcess::NotRunning;
}

quint16 DevBoxServers::port(qint64 box_id) const
{
    return is_running(box_id) ? m_boxes.value(box_id)->port : 0;
}

qint64 DevBoxServers::server_pid(qint64 box_id) const
{
    return is_running(box_id) ? m_boxes.value(box_id)->process->processId() : 0;
}

bool DevBoxServers::prepare_user_area(qint64 box_id, QString *error)
{
    auto fail = [&](const QString &message) {
        if (error)
            *error = QStringLiteral("Box %1: %2").arg(box_id).arg(message);
        return false;
    };
    if (m_as_root && m_login_home.isEmpty())
        return fail(QStringLiteral("the system user %1 does not exist (scripts/install-deps "
                                   "creates it)")
                        .arg(root_login));

    const QString dir = box_dir(box_id);
    const QString area = user_area(box_id);
    const QString home = home_dir(box_id);
    if (!QDir().mkpath(dir) || !QDir().mkpath(area))
        return fail(QStringLiteral("cannot create %1").arg(dir));
    // Searchable, not listable, by the login user; nothing in here is writable by it but home.
    if (m_as_root) {
        if (m_user_root.startsWith(m_data_dir + QLatin1Char('/'))) {
            struct stat st
            {};
            if (::stat(QFile::encodeName(m_data_dir).constData(), &st) == 0 &&
                !(st.st_mode & S_IXOTH))
                set_mode(m_data_dir, (st.st_mode & 07777) | S_IXOTH);
        }
        set_mode(m_user_root, 0711);
        set_mode(area, 0711);
    }
    set_mode(m_data_dir + QStringLiteral("/boxes"), 0711);
    set_mode(dir, 0711);

    const bool new_home = !QFileInfo::exists(home + QStringLiteral("/workspace"));
    if (!QDir().mkpath(home + QStringLiteral("/workspace")))
        return fail(QStringLiteral("cannot create %1").arg(home));
    if (m_as_root && new_home) {
        for (const QString &path : {home, home + QStringLiteral("/workspace")}) {
            if (::chown(QFile::encodeName(path).constData(), m_login_uid, m_login_gid) != 0)
                return fail(QStringLiteral("cannot give %1 to %2: %3")
                                .arg(path, m_login, QString::fromLocal8Bit(strerror(errno))));
        }
    }
    set_mode(home, 0755);

    const QString keys = area + QStringLiteral("/authorized_keys");
    if (!QFileInfo::exists(keys)) {
        QFile file(keys);
        if (!file.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot create %1").arg(keys));
    }
    set_mode(keys, 0644);

    // The session wrapper run for every login: the box's home, then the requested command
    // (unison -server, say) or an interactive login shell.
    const QString script =
        QStringLiteral("#!/bin/sh\n"
                       "HOME=%1\n"
                       "export HOME\n"
                       "cd \"$HOME\" || exit 1\n"
                       "if [ -n \"$SSH_ORIGINAL_COMMAND\" ]; then\n"
                       "  exec \"${SHELL:-/bin/sh}\" -c \"$SSH_ORIGINAL_COMMAND\"\n"
                       "fi\n"
                       "exec \"${SHELL:-/bin/sh}\" -l\n")
            .arg(shell_quoted(home));
    QSaveFile wrapper(area + QStringLiteral("/session"));
    if (!wrapper.open(QIODevice::WriteOnly) || wrapper.write(script.toUtf8()) < 0 ||
        !wrapper.commit())
        return fail(QStringLiteral("cannot write %1").arg(wrapper.fileName()));
    set_mode(wrapper.fileName(), 0755);
    return true;
}

QString DevBoxServers::host_public_key(qint64 box_id, QString *error)
{
    const QString key = box_dir(box_id) + QStringLiteral("/ssh_host_ed25519_key");
    const QString pub_path = key + QStringLiteral(".pub");
    auto fail = [&](const QString &message) {
        if (error)
            *error = QStringLiteral("Box %1: %2").arg(box_id).arg(message);
        return QString();
    };
    auto keygen = [](const QStringList &args, QByteArray *output) {
        QProcess process;
        process.start(keygen_program, args);
        const bool done = process.waitForFinished(15000);
        if (!done) {
            process.kill();
            process.waitForFinished(1000);
        }
        *output = done ? process.readAllStandardOutput() : QByteArray();
        if (done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            return QString();
        const QString reason =
            done ? QString::fromLocal8Bit(process.readAllStandardError()) : process.errorString();
        return reason.trimmed().isEmpty() ? QStringLiteral("ssh-keygen failed") : reason.trimmed();
    };

    QByteArray output;
    if (!QFileInfo::exists(key)) {
        // Made once; every later start serves the same key.
        if (!QDir().mkpath(box_dir(box_id)))
            return fail(QStringLiteral("cannot create %1").arg(box_dir(box_id)));
        QFile::remove(pub_path);
        const QString failure =
            keygen({QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                    QStringLiteral("-N"), QString(), QStringLiteral("-C"),
                    QStringLiteral("quarlo-box-%1").arg(box_id), QStringLiteral("-f"), key},
                   &output);
        if (!failure.isEmpty())
            return fail(QStringLiteral("cannot make a host key: %1").arg(failure));
    } else if (!QFileInfo::exists(pub_path)) {
        // The public half lost: derived again from the key the server uses.
        const QString failure = keygen({QStringLiteral("-y"), QStringLiteral("-f"), key}, &output);
        QSaveFile pub(pub_path);
        if (!failure.isEmpty() || !pub.open(QIODevice::WriteOnly) || pub.write(output) < 0 ||
            !pub.commit())
            return fail(QStringLiteral("cannot read the host key %1: %2").arg(key, failure));
    }
    QFile pub(pub_path);
    if (!pub.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1").arg(pub_path));
    return QString::fromUtf8(pub.readAll()).trimmed();
}

bool DevBoxServers::set_authorized_keys(qint64 box_id, const QStringList &openssh_public_key_lines,
                                        QString *error)
{
    if (!prepare_user_area(box_id, error))
        return false;
    QStringList lines;
    for (const QString &line : openssh_public_key_lines) {
        const QString clean = clean_key_line(line);
        if (clean.isEmpty())
            qCWarning(lcBoxes) << "box" << box_id << ": left out a line that is not a public key";
        else
            lines.append(clean);
    }
    const QString path = user_area(box_id) + QStringLiteral("/authorized_keys");
    QSaveFile file(path);
    QByteArray content;
    for (const QString &line : std::as_const(lines))
        content += line.toUtf8() + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(content) < 0 || !file.commit()) {
        if (error)
            *error = QStringLiteral("Box %1: cannot write %2").arg(box_id).arg(path);
        return false;
    }
    set_mode(path, 0644);
    return true;
}

bool DevBoxServers::write_config(qint64 box_id, quint16 port, QString *error)
{
    const QString dir = box_dir(box_id);
    const QString area = user_area(box_id);
    const QString host_key = config_path(dir + QStringLiteral("/ssh_host_ed25519_key"));
    const QString pid_file = config_path(dir + QStringLiteral("/sshd.pid"));
    const QString keys = config_path(area + QStringLiteral("/authorized_keys"));
    const QString wrapper = config_path(area + QStringLiteral("/session"));
    if (host_key.isEmpty() || pid_file.isEmpty() || keys.isEmpty() || wrapper.isEmpty()) {
        if (error)
            *error = QStringLiteral("Box %1: the data dir %2 holds characters (quotes, %, #, "
                                    "backslash) that the SSH server's config cannot hold")
                         .arg(box_id)
                         .arg(m_data_dir);
        return false;
    }
    const QString config =
        QStringLiteral("# SSH server of box %1, written by quarlo-devservice at every start.\n"
                       "ListenAddress 127.0.0.1:%2\n"
                       "AddressFamily inet\n"
                       "HostKey %3\n"
                       "PidFile %4\n"
                       "AuthorizedKeysFile %5\n"
                       "AuthorizedPrincipalsFile none\n"
                       "AllowUsers %6\n"
                       "AuthenticationMethods publickey\n"
                       "PubkeyAuthentication yes\n"
                       "PasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\n"
                       "HostbasedAuthentication no\n"
                       "PermitEmptyPasswords no\n"
                       "PermitRootLogin no\n"
                       "UsePAM no\n"
                       // The files' modes are set by the service itself; the checks would
                       // refuse the world-writable /tmp above a temporary data dir.
                       "StrictModes no\n"
                       "AllowTcpForwarding yes\n"
                       "AllowStreamLocalForwarding no\n"
                       "X11Forwarding no\n"
                       "PermitTunnel no\n"
                       "PermitUserRC no\n"
                       "PermitUserEnvironment no\n"
                       "PrintMotd no\n"
                       "PrintLastLog no\n"
                       "UseDNS no\n"
                       "LogLevel INFO\n"
                       // Test suites open many connections at once; never drop one.
                       "MaxStartups 100\n"
                       "ForceCommand %7\n")
            .arg(box_id)
            .arg(port)
            .arg(host_key, pid_file, keys, m_login,
                 shell_quoted(wrapper.mid(1, wrapper.size() - 2)));
    QSaveFile file(dir + QStringLiteral("/sshd_config"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0 || !file.commit()) {
        if (error)
            *error = QStringLiteral("Box %1: cannot write %2").arg(box_id).arg(file.fileName());
        return false;
    }
    set_mode(file.fileName(), 0600);
    return true;
}

void DevBoxServers::end_leftovers()
{
    const QStringList entries =
        QDir(m_data_dir + QStringLiteral("/boxes")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 box_id = entry.toLongLong(&ok);
        if (!ok || box_id <= 0 || entry != QString::number(box_id) || m_boxes.contains(box_id))
            continue;
        kill_leftover(box_id);
        end_leftover_sessions(box_id);
    }
}

void DevBoxServers::end_leftover_sessions(qint64 box_id)
{
    // The box's last port, from the config its last server ran with.
    QFile config(box_dir(box_id) + QStringLiteral("/sshd_config"));
    if (!config.open(QIODevice::ReadOnly))
        return;
    static const QRegularExpression listen(
        QStringLiteral("^ListenAddress 127\\.0\\.0\\.1:([0-9]{1,5})$"),
        QRegularExpression::MultilineOption);
    const auto match = listen.match(QString::fromUtf8(config.readAll()));
    const uint port = match.hasMatch() ? match.captured(1).toUInt() : 0;
    if (port == 0 || port > 65535)
        return;
    const QSet<QByteArray> inodes = connection_inodes(quint16(port));
    if (inodes.isEmpty())
        return;

    // A connection's own server process (it made itself a session leader) holds one of those
    // sockets, and its parent is no SSH server any more: the server that accepted it is gone.
    // The connections of a live server on that port (another service's) are left alone.
    QList<pid_t> roots;
    for (pid_t pid : all_pids()) {
        if (!runs_program(pid, sshd_program))
            continue;
        const std::optional<ProcessStat> stat = process_stat(pid);
        if (!stat || runs_program(stat->parent, sshd_program))
            continue;
        const QStringList fds = QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                    .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            const QByteArray target =
                link_target(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd));
            if (target.startsWith("socket:[") && target.endsWith(']') &&
                inodes.contains(target.mid(8).chopped(1))) {
                roots.append(pid);
                break;
            }
        }
    }
    if (roots.isEmpty())
        return;

    // Each connection's processes, and every process of the sessions started in them (the
    // commands run in a box get sessions of their own, and may have left their parents).
    QList<pid_t> doomed;
    QSet<pid_t> seen;
    for (pid_t root : std::as_const(roots)) {
        for (pid_t pid : freeze_tree(root, true)) {
            if (!seen.contains(pid)) {
                seen.insert(pid);
                doomed.append(pid);
            }
        }
    }
    QSet<pid_t> sessions;
    for (pid_t pid : std::as_const(doomed)) {
        const std::optional<ProcessStat> stat = process_stat(pid);
        if (stat && seen.contains(stat->session))
            sessions.insert(stat->session);
    }
    for (pid_t pid : all_pids()) {
        if (seen.contains(pid))
            continue;
        const std::optional<ProcessStat> stat = process_stat(pid);
        if (stat && sessions.contains(stat->session)) {
            for (pid_t member : freeze_tree(pid, true)) {
                if (!seen.contains(member)) {
                    seen.insert(member);
                    doomed.append(member);
                }
            }
        }
    }
    qCWarning(lcBoxes) << "box" << box_id << ": ending" << roots.size()
                       << "SSH connection(s) left by an earlier run," << doomed.size()
                       << "process(es)";
    kill_all(doomed);
}

void DevBoxServers::kill_leftover(qint64 box_id)
{
    // A server of an earlier run of the service that was not stopped (the pid file names it,
    // and its command line names this box's config).
    QFile pid_file(box_dir(box_id) + QStringLiteral("/sshd.pid"));
    if (!pid_file.open(QIODevice::ReadOnly))
        return;
    bool ok = false;
    const pid_t pid = pid_file.readAll().trimmed().toInt(&ok);
    pid_file.close();
    if (!ok || pid <= 1)
        return;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return;
    const QByteArray config = QFile::encodeName(box_dir(box_id) + QStringLiteral("/sshd_config"));
    if (!cmdline.readAll().split('\0').contains(config))
        return;
    qCWarning(lcBoxes) << "box" << box_id << ": killing a leftover SSH server, pid" << pid;
    kill_all(freeze_tree(pid, true));
    pid_file.remove();
}

quint16 DevBoxServers::launch(qint64 box_id, quint16 port, bool *address_in_use, QString *error)
{
    *address_in_use = false;
    if (!write_config(box_id, port, error))
        return 0;

    auto *process = new QProcess(this);
    const pid_t service_pid = ::getpid();
    process->setChildProcessModifier([service_pid] {
        // The server dies with the service, even when the service is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != service_pid)
            ::_exit(1);
    });
    process->setProgram(sshd_program);
    process->setArguments({QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"),
                           box_dir(box_id) + QStringLiteral("/sshd_config")});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setReadChannel(QProcess::StandardError);
    process->start();

    // Ready once the server says it listens; it exits at once when it cannot bind.
    QByteArray output;
    QDeadlineTimer deadline(start_timeout_ms);
    bool ready = process->waitForStarted(int(qMax<qint64>(1, deadline.remainingTime())));
    if (ready) {
        ready = false;
        while (!deadline.hasExpired()) {
            output += process->readAllStandardError();
            if (output.contains("Server listening on")) {
                ready = true;
                break;
            }
            if (process->state() == QProcess::NotRunning)
                break;
            process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
    }
    if (!ready) {
        output += process->readAllStandardError();
        const bool running = process->state() != QProcess::NotRunning;
        if (running) {
            kill_all(freeze_tree(process->processId(), true));
            process->waitForFinished(3000);
        }
        *address_in_use = output.contains("Address already in use");
        if (error) {
            const QString detail = QString::fromLocal8Bit(output).trimmed();
            *error =
                running ? QStringLiteral("Box %1: the SSH server did not start listening "
                                         "within %2 ms")
                              .arg(box_id)
                              .arg(start_timeout_ms)
                : !detail.isEmpty()
                    ? QStringLiteral("Box %1: the SSH server failed: %2").arg(box_id).arg(detail)
                    : QStringLiteral("Box %1: cannot run %2: %3")
                          .arg(box_id)
                          .arg(sshd_program, process->errorString());
        }
        delete process;
        return 0;
    }

    auto *box = new Box;
    box->process = process;
    box->port = port;
    m_boxes.insert(box_id, box);

    const QString log_path = box_dir(box_id) + QStringLiteral("/sshd.log");
    // The server's log (logins, refusals) for whoever debugs a box; restarted past 1 MB.
    auto append_log = [log_path](const QByteArray &data) {
        QFile log(log_path);
        const bool truncate = log.size() > max_log_size;
        if (log.open(truncate ? QIODevice::WriteOnly | QIODevice::Truncate
                              : QIODevice::WriteOnly | QIODevice::Append))
            log.write(data);
    };
    append_log(output);
    connect(process, &QProcess::readyReadStandardError, this,
            [process, append_log] { append_log(process->readAllStandardError()); });
    connect(process, &QProcess::finished, this, [this, box_id, process] {
        Box *current = m_boxes.value(box_id);
        if (!current || current->process != process || current->ending)
            return;
        qCWarning(lcBoxes) << "box" << box_id << ": the SSH server ended unexpectedly";
        m_boxes.remove(box_id);
        delete current;
        process->deleteLater();
        Q_EMIT server_exited(box_id);
    });
    return port;
}

quint16 DevBoxServers::start(qint64 box_id, quint16 preferred_port, QString *error)
{
    if (is_running(box_id))
        return port(box_id);
    if (m_boxes.contains(box_id))
        end_server(box_id, false);

    auto fail = [&](const QString &message) -> quint16 {
        if (error)
            *error = message;
        qCWarning(lcBoxes).noquote() << message;
        return 0;
    };
    if (!QFileInfo(sshd_program).isExecutable())
        return fail(QStringLiteral("Box %1: no OpenSSH server at %2 (scripts/install-deps "
                                   "installs openssh-server)")
                        .arg(box_id)
                        .arg(sshd_program));
    if (m_as_root && !QFileInfo::exists(QStringLiteral("/run/sshd"))) {
        // The server's privilege separation directory, normally made by the system's service
        // manager.
        if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
            return fail(QStringLiteral("Box %1: cannot create /run/sshd: %2")
                            .arg(box_id)
                            .arg(QString::fromLocal8Bit(strerror(errno))));
    }
    QString message;
    if (!prepare_user_area(box_id, &message) || host_public_key(box_id, &message).isEmpty())
        return fail(message);
    kill_leftover(box_id);

    quint16 port =
        preferred_port != 0 && port_is_free(preferred_port) ? preferred_port : free_port();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (port == 0)
            return fail(QStringLiteral("Box %1: no free port on 127.0.0.1").arg(box_id));
        bool address_in_use = false;
        const quint16 listening = launch(box_id, port, &address_in_use, &message);
        if (listening != 0) {
            qCInfo(lcBoxes) << "box" << box_id << ": SSH server on 127.0.0.1 port" << listening;
            return listening;
        }
        if (!address_in_use)
            break;
        port = free_port(); // taken between the check and the start
    }
    return fail(message);
}

void DevBoxServers::end_server(qint64 box_id, bool graceful)
{
    Box *box = m_boxes.value(box_id);
    if (!box)
        return;
    box->ending = true;
    QProcess *process = box->process;
    const pid_t pid = pid_t(process->processId());
    if (process->state() != QProcess::NotRunning && pid > 0) {
        if (graceful) {
            // Sessions first (the box is going down), then the server, which removes its pid
            // file and closes its port on SIGTERM.
            ::kill(pid, SIGSTOP);
            kill_all(freeze_tree(pid, false));
            ::kill(pid, SIGTERM);
            ::kill(pid, SIGCONT);
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        } else {
            kill_all(freeze_tree(pid, true));
            process->waitForFinished(3000);
        }
    }
    m_boxes.remove(box_id);
    delete box;
    process->disconnect(this);
    process->deleteLater();
}

void DevBoxServers::stop(qint64 box_id)
{
    if (m_boxes.contains(box_id))
        qCInfo(lcBoxes) << "box" << box_id << ": stopping the SSH server";
    end_server(box_id, true);
}

void DevBoxServers::kill(qint64 box_id)
{
    end_server(box_id, false);
}

void DevBoxServers::stop_all()
{
    const QList<qint64> ids = m_boxes.keys();
    for (qint64 id : ids)
        end_server(id, true);
}
