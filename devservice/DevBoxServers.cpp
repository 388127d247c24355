/*
 * Runs one SSH server host per box and keeps the files each one needs: home, authorized keys,
 * session wrapper, host key and server config. start() lays out the folders, makes sure of the
 * host key, writes the config and only then hands a plan to DevBoxHost, whose object stays in
 * m_boxes until the box ends. Files for the service itself live under box_dir(), those the login
 * user must reach under user_area(); the constructor picks the root of the latter once, and the
 * two are the same folder unless that user cannot enter the data dir. A box ended on purpose goes
 * through end_box() silently, while one whose init dies by itself is dropped from m_boxes and
 * reported with server_exited.
 */
#include "DevBoxServers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcBoxes, "quarlo.devservice.boxes")

namespace {

const QString sshd_program = QStringLiteral("/usr/sbin/sshd");
// No folder given, so QProcess looks it up in PATH, unlike the server above, which is named by its
// full path.
const QString keygen_program = QStringLiteral("ssh-keygen");
// A host key takes ssh-keygen well under a second; a hung one is killed after this.
constexpr std::chrono::milliseconds keygen_timeout{15000};
// How long to wait for a killed ssh-keygen to be collected before its QProcess is destroyed.
constexpr std::chrono::milliseconds kill_wait{1000};
// The user that logs in to boxes when the service runs as root. The constructor's getpwnam call
// spells the same name out again, so both must change together.
const QString root_login = QStringLiteral("quarlo");

// OpenSSH's SFTP server where distributions put it, or empty. scp (which speaks SFTP by
// default), sftp and editors that open files over SSH need it.
QString sftp_server_program()
{
    // The first executable candidate wins. With none, write_config() leaves out the Subsystem line
    // and the server offers no SFTP.
    for (const char *candidate :
         {"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server",
          "/usr/libexec/sftp-server", "/usr/lib/ssh/sftp-server"})
        if (QFileInfo(QString::fromLatin1(candidate)).isExecutable())
            return QString::fromLatin1(candidate);
    return {};
}

// Single-quoted for the shell.
QString shell_quoted(const QString &text)
{
    // Nothing is special to the shell between single quotes except the quote itself, so each one
    // closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A path as one argument of the server's config file, or empty when the file cannot hold it.
QString config_path(const QString &path)
{
    // The double quotes let the path hold spaces: /srv/my data is returned as "/srv/my data".
    // Refused are characters that could end the argument or change its meaning, such as % (which
    // starts a token in sshd's AuthorizedKeysFile) and control characters like a line break.
    // Callers take an empty result as an error.
    for (QChar c : path) {
        if (c.unicode() < 0x20 || c == QLatin1Char('"') || c == QLatin1Char('%') ||
            c == QLatin1Char('\'') || c == QLatin1Char('\\') || c == QLatin1Char('#'))
            return {};
    }
    return QLatin1Char('"') + path + QLatin1Char('"');
}

// Whether the user may pass through the folder, which needs the execute bit; being able to list it
// does not matter here.
bool is_searchable_by(const QString &dir, uint uid, uint gid)
{
    struct stat st
    {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return true; // made by us later, searchable
    if (uid == 0)
        return true;
    // As in the kernel, the first class that matches decides alone. With mode 0705, a user who is
    // not the owner but has the folder's group is refused by the empty group bits, although others
    // could enter.
    if (st.st_uid == uid)
        return st.st_mode & S_IXUSR;
    if (st.st_gid == gid)
        return st.st_mode & S_IXGRP;
    return st.st_mode & S_IXOTH;
}

// Replaces the whole mode. A caller that wants to add one bit must pass the old bits too, as in
// (st.st_mode & 07777) | S_IXOTH, where the mask strips the file type: 0700 becomes 0701.
bool set_mode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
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
    // The type must be the first word, so a line that starts with authorized_keys options
    // (command="..." and the like) is turned down and cannot bring options into the file.
    if (parts.size() < 2 || !types.contains(parts.at(0)))
        return {};
    // Strict decoding: a stray character makes the whole key invalid instead of being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(parts.at(1).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // At least four bytes are needed for the length read below.
    if (!decoded || decoded.decoded.size() < 4)
        return {};
    // The blob starts with the key type as an SSH string: 32-bit length, then the name.
    const QByteArray type = parts.at(0).toLatin1();
    const QByteArray &blob = decoded.decoded;
    // Big-endian, as SSH writes it. For ssh-ed25519 the blob starts with 00 00 00 0b, which gives
    // 11, the length of that name; the next 11 bytes must then spell it. This catches a key whose
    // label and content disagree. On a blob that is too short mid() returns fewer bytes, so the
    // comparison fails.
    const quint32 length = (quint32(uchar(blob[0])) << 24) | (quint32(uchar(blob[1])) << 16) |
                           (quint32(uchar(blob[2])) << 8) | quint32(uchar(blob[3]));
    if (length != quint32(type.size()) || blob.mid(4, type.size()) != type)
        return {};
    // Everything after the key is comment. Splitting on white space has already turned line breaks
    // into single spaces and the remaining control characters are dropped, so the result is one
    // line and cannot add a second entry to the file.
    QString comment = parts.mid(2).join(QLatin1Char(' '));
    comment.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    return comment.isEmpty()
               ? parts.at(0) + QLatin1Char(' ') + parts.at(1)
               : parts.at(0) + QLatin1Char(' ') + parts.at(1) + QLatin1Char(' ') + comment;
}

} // namespace

DevBoxServers::DevBoxServers(const QString &data_dir, QObject *parent)
    : DevBoxServers(data_dir, DevBoxHost::best_network(), parent)
{}

// The data dir is made absolute so that paths written to the config do not depend on the working
// directory and the walk over its ancestors below ends at the root folder.
DevBoxServers::DevBoxServers(const QString &data_dir, DevBoxHost::Network network, QObject *parent)
    : QObject(parent), m_data_dir(QDir(data_dir).absolutePath()), m_network(network)
{
    // As root, logins go to a dedicated user; otherwise the service's own user is the login user.
    m_as_root = ::geteuid() == 0;
    const struct passwd *pw = m_as_root ? ::getpwnam("quarlo") : ::getpwuid(::geteuid());
    // The passwd entry lives in static storage that a later lookup may overwrite, so its fields
    // are copied at once. If root finds no such user, m_login_home stays empty and
    // prepare_user_area() refuses to go on.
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
        // Starts at the parent: the data dir itself is opened up later, by prepare_user_area(),
        // and only when the user area lies inside it.
        QString ancestor = QFileInfo(m_data_dir).path();
        bool reachable = true;
        while (true) {
            if (!is_searchable_by(ancestor, m_login_uid, m_login_gid)) {
                // Links are resolved before the comparison, so a link placed in the temporary
                // directory but leading elsewhere does not count as inside it. The slash at the
                // end of temp keeps out the temporary directory itself and neighbours such as
                // /tmp2 when temp is /tmp/.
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
            // The root folder is its own parent, which ends the walk.
            if (up == ancestor)
                break;
            ancestor = up;
        }
        if (!reachable) {
            // The name is derived from the data dir, so it stays the same over restarts and
            // services with different data dirs do not share box homes in the one login home.
            // Twelve hex digits keep 48 bits of the hash.
            const QByteArray hash =
                QCryptographicHash::hash(QFile::encodeName(m_data_dir), QCryptographicHash::Sha1)
                    .toHex()
                    .left(12);
            m_user_root = m_login_home + QStringLiteral("/boxes-") + QString::fromLatin1(hash);
            qCInfo(lcBoxes) << "user" << m_login << "cannot enter" << m_data_dir
                            << "; box homes are under" << m_user_root;
        }
    }
}

DevBoxServers::~DevBoxServers()
{
    // Done here while m_boxes still exists; the QObject base would delete the child boxes only
    // after the members are gone.
    stop_all();
}

QString DevBoxServers::login_name() const
{
    return m_login;
}

// Holds what the server side needs: host key, sshd_config and sshd.log.
QString DevBoxServers::box_dir(qint64 box_id) const
{
    return m_data_dir + QStringLiteral("/boxes/") + QString::number(box_id);
}

// Holds what the login user needs: home, authorized_keys and the session wrapper.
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
    // value() gives nullptr for an unknown id. An entry may also be present with its init already
    // ended, so being in m_boxes is not enough.
    const DevBoxHost *box = m_boxes.value(box_id);
    return box && box->is_running();
}

quint16 DevBoxServers::port(qint64 box_id) const
{
    return is_running(box_id) ? m_boxes.value(box_id)->port() : 0;
}

qint64 DevBoxServers::server_pid(qint64 box_id) const
{
    return is_running(box_id) ? m_boxes.value(box_id)->init_pid() : 0;
}

// Makes or repairs the box's folders, key file and session wrapper. It can be called again at any
// time, and both set_authorized_keys() and start() do so, in either order: an existing home and
// existing keys are kept, while modes and the wrapper are set anew.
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
        // Only when the user area is inside the data dir must others pass through the data dir.
        // Otherwise its mode is left alone.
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

    // Must be asked before mkpath creates the folder. Ownership is given only to a home made in
    // this call, and only to the two folders.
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
    // An empty file lets a box start before it has any keys; nobody can log in until
    // set_authorized_keys() fills it. An existing file is not touched, so a restart keeps the
    // keys.
    if (!QFileInfo::exists(keys)) {
        QFile file(keys);
        if (!file.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot create %1").arg(keys));
    }
    // Readable by the login user but, when root owns it, not writable by that user.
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
    // QSaveFile writes a temporary file and renames it on commit, so a login that happens
    // meanwhile runs the old wrapper or the new one, not half of one. In the script, a failed cd
    // exits with 1, so no command runs outside the box's home.
    QSaveFile wrapper(area + QStringLiteral("/session"));
    if (!wrapper.open(QIODevice::WriteOnly) || wrapper.write(script.toUtf8()) < 0 ||
        !wrapper.commit())
        return fail(QStringLiteral("cannot write %1").arg(wrapper.fileName()));
    set_mode(wrapper.fileName(), 0755);
    return true;
}

// Returns the box's public key line, or an empty string with *error set. With no private key a new
// pair is made, with only the private half the public one is derived, and with both the file is
// just read.
QString DevBoxServers::host_public_key(qint64 box_id, QString *error)
{
    const QString key = box_dir(box_id) + QStringLiteral("/ssh_host_ed25519_key");
    const QString pub_path = key + QStringLiteral(".pub");
    auto fail = [&](const QString &message) {
        if (error)
            *error = QStringLiteral("Box %1: %2").arg(box_id).arg(message);
        return QString();
    };
    // Returns an empty string on success, otherwise the reason. Standard output is handed over
    // once the process has finished; a program that could not be started also lands in the branch
    // for not done, with QProcess's own error text.
    auto keygen = [](const QStringList &args, QByteArray *output) {
        QProcess process;
        process.start(keygen_program, args);
        // QProcess waits take int milliseconds in Qt 6.4.
        const bool done = process.waitForFinished(int(keygen_timeout.count()));
        if (!done) {
            process.kill();
            process.waitForFinished(int(kill_wait.count()));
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
        // A public half without its private key belongs to a key that is no longer served, so it
        // must not be left to be read below.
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
        // The failure test comes first, so the output of a failed ssh-keygen is not written to the
        // file.
        if (!failure.isEmpty() || !pub.open(QIODevice::WriteOnly) || pub.write(output) < 0 ||
            !pub.commit())
            return fail(QStringLiteral("cannot read the host key %1: %2").arg(key, failure));
    }
    QFile pub(pub_path);
    if (!pub.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1").arg(pub_path));
    return QString::fromUtf8(pub.readAll()).trimmed();
}

// Replaces the box's whole key list. Lines that are not keys are logged and skipped without
// failing the call, and an empty list shuts out new logins. The server reads the file when a
// client logs in, so a change needs no restart; sessions already open go on.
bool DevBoxServers::set_authorized_keys(qint64 box_id, const QStringList &openssh_public_key_lines,
                                        QString *error)
{
    // Also creates the folder the file is written to, so keys can be set before the box's first
    // start.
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

bool DevBoxServers::write_config(qint64 box_id, QString *error)
{
    const QString dir = box_dir(box_id);
    const QString area = user_area(box_id);
    const QString host_key = config_path(dir + QStringLiteral("/ssh_host_ed25519_key"));
    const QString keys = config_path(area + QStringLiteral("/authorized_keys"));
    const QString wrapper = config_path(area + QStringLiteral("/session"));
    const QString sftp = sftp_server_program();
    // One path that cannot be quoted stops the start before anything is written. With a data dir
    // of /srv/50% all paths below it come back empty because of the %.
    if (host_key.isEmpty() || keys.isEmpty() || wrapper.isEmpty()) {
        if (error)
            *error = QStringLiteral("Box %1: the data dir %2 holds characters (quotes, %, #, "
                                    "backslash) that the SSH server's config cannot hold")
                         .arg(box_id)
                         .arg(m_data_dir);
        return false;
    }
    // The box id fills %1 first; the next arg() call fills %2 to %6 in a single pass, so text
    // inside an inserted value is not taken for a placeholder. ForceCommand is run by a shell, so
    // the wrapper path loses its config quotes through mid(1, size - 2) and gets shell quotes
    // instead. The Subsystem text brings its own line end, so without an SFTP server no blank line
    // remains.
    const QString config =
        QStringLiteral("# SSH server of box %1, written by quarlo-devservice at every start.\n"
                       "# Run as `sshd -i` for each connection, inside the box.\n"
                       // Forwards reach the box's 127.0.0.1.
                       "AddressFamily inet\n"
                       "HostKey %2\n"
                       "AuthorizedKeysFile %3\n"
                       "AuthorizedPrincipalsFile none\n"
                       "AllowUsers %4\n"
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
                       // The SFTP server runs through the session wrapper like any command,
                       // so it starts in the box's home.
                       "%6"
                       "ForceCommand %5\n")
            .arg(box_id)
            .arg(host_key, keys, m_login, shell_quoted(wrapper.mid(1, wrapper.size() - 2)),
                 sftp.isEmpty() ? QString() : QStringLiteral("Subsystem sftp %1\n").arg(sftp));
    QSaveFile file(dir + QStringLiteral("/sshd_config"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0 || !file.commit()) {
        if (error)
            *error = QStringLiteral("Box %1: cannot write %2").arg(box_id).arg(file.fileName());
        return false;
    }
    // Only the service's user needs to read it: the init that runs sshd is forked from the
    // service.
    set_mode(file.fileName(), 0600);
    return true;
}

// Returns the box's port, or 0 with *error set. A box that already runs keeps its port, whatever
// preferred_port says.
quint16 DevBoxServers::start(qint64 box_id, quint16 preferred_port, QString *error)
{
    if (is_running(box_id))
        return port(box_id);
    // An entry that is not running has lost its init; its object is removed first so that the
    // insert below does not leak it.
    if (m_boxes.contains(box_id))
        end_box(box_id);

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
    // EEXIST is accepted because something else may create the folder between the check and mkdir.
    if (m_as_root && !QFileInfo::exists(QStringLiteral("/run/sshd"))) {
        // The server's privilege separation directory, normally made by the system's service
        // manager.
        if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
            return fail(QStringLiteral("Box %1: cannot create /run/sshd: %2")
                            .arg(box_id)
                            .arg(QString::fromLocal8Bit(strerror(errno))));
    }
    QString message;
    // The order matters: the first step creates the folders the other two write to. Evaluation
    // stops at the first failure, so message holds that step's error.
    if (!prepare_user_area(box_id, &message) || host_public_key(box_id, &message).isEmpty() ||
        !write_config(box_id, &message))
        return fail(message);

    DevBoxHost::Plan plan;
    plan.network = m_network;
    plan.sshd_program = sshd_program;
    plan.sshd_arguments = {QStringLiteral("-i"), QStringLiteral("-e"), QStringLiteral("-f"),
                           box_dir(box_id) + QStringLiteral("/sshd_config")};
    plan.log_path = box_dir(box_id) + QStringLiteral("/sshd.log");
    plan.preferred_port = preferred_port;
    plan.timeout = start_timeout;
    DevBoxHost *box = DevBoxHost::start(plan, &message, this);
    if (!box)
        return fail(QStringLiteral("Box %1: %2").arg(box_id).arg(message));
    m_boxes.insert(box_id, box);
    connect(box, &DevBoxHost::ended_by_itself, this, [this, box_id, box] {
        // Acts only if this object is still the one stored for the id, so a late signal cannot
        // remove a newer box.
        if (m_boxes.value(box_id) != box)
            return;
        qCWarning(lcBoxes) << "box" << box_id << ": its init ended unexpectedly";
        m_boxes.remove(box_id);
        // The box is still emitting the signal, so it must not be deleted here and now. It leaves
        // m_boxes before server_exited goes out, so a receiver can call start() for the same id
        // straight away.
        box->deleteLater();
        Q_EMIT server_exited(box_id);
    });
    qCInfo(lcBoxes) << "box" << box_id << ": SSH on 127.0.0.1 port" << box->port()
                    << (m_network == DevBoxHost::Network::Own ? "(own network)"
                                                              : "(shared network)");
    return box->port();
}

// The one path for ending a box on purpose; an unknown id does nothing. The entry is taken out and
// the signal cut before end(), so a deliberate end does not reach the handler in start() and
// server_exited is not emitted. end() blocks until the box's processes are gone, and so does this.
void DevBoxServers::end_box(qint64 box_id)
{
    DevBoxHost *box = m_boxes.take(box_id);
    if (!box)
        return;
    box->disconnect(this);
    box->end();
    delete box;
}

void DevBoxServers::stop(qint64 box_id)
{
    if (m_boxes.contains(box_id))
        qCInfo(lcBoxes) << "box" << box_id << ": stopping";
    end_box(box_id);
}

// Ends the box exactly as stop() does, without the log line.
void DevBoxServers::kill(qint64 box_id)
{
    end_box(box_id);
}

void DevBoxServers::stop_all()
{
    // A copy of the ids, because end_box() changes m_boxes during the loop. Boxes are ended one
    // after the other.
    const QList<qint64> ids = m_boxes.keys();
    for (qint64 id : ids)
        end_box(id);
}
