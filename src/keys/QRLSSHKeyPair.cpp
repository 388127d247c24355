#include "QRLSSHKeyPair.h"

#include "QRLError.h"
#include "QRLSSHKey.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSysInfo>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What failed, the file as %1 and the system's reason as %2; translated where it is thrown.
constexpr const char *COULD_NOT_CREATE =
    QT_TRANSLATE_NOOP("QRLSSHKeyPair", "Could not create %1: %2");
constexpr const char *COULD_NOT_WRITE =
    QT_TRANSLATE_NOOP("QRLSSHKeyPair", "Could not write %1: %2");

[[noreturn]] void fail_file(int error, const char *failure, const QString &path)
{
    throw QRLError{
        QRLSSHKeyPair::FILE_ERROR_DOMAIN, error,
        QCoreApplication::translate("QRLSSHKeyPair", failure)
            .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(strerror(error)))};
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw QRLError{QRLSSHKeyPair::FILE_ERROR_DOMAIN, int(file.error()),
                       QCoreApplication::translate("QRLSSHKeyPair", "Could not read %1: %2")
                           .arg(QDir::toNativeSeparators(path), file.errorString())};
    }
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        QRLSSHKey::wipe(data);
        throw QRLError{QRLSSHKeyPair::FILE_ERROR_DOMAIN, int(file.error()),
                       QCoreApplication::translate("QRLSSHKeyPair", "Could not read %1: %2")
                           .arg(QDir::toNativeSeparators(path), file.errorString())};
    }
    return data;
}

bool write_all(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, p, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        p += written;
        left -= written;
    }
    return true;
}

// Writes `data` to `path` as a file of mode 0600. The mode is set on the open descriptor before
// any byte is written, so the content is never readable by others. With `exclusive` an existing
// file (or symbolic link) is left alone and false is returned; otherwise it is replaced.
bool write_private_file(const QString &path, const QByteArray &data, bool exclusive)
{
    const QByteArray native = QFile::encodeName(path);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(native.constData(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (exclusive && errno == EEXIST)
            return false;
        fail_file(errno, COULD_NOT_CREATE, path);
    }
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !write_all(fd, data) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        // A half-written new private key would block every later generate(); take it away.
        if (exclusive)
            ::unlink(native.constData());
        fail_file(error, COULD_NOT_WRITE, path);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        if (exclusive)
            ::unlink(native.constData());
        fail_file(error, COULD_NOT_WRITE, path);
    }
    return true;
}

void make_ssh_directory(const QString &path)
{
    if (QFileInfo(path).isDir())
        return;
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        fail_file(errno ? errno : EACCES, COULD_NOT_CREATE, parent);
    // ~/.ssh only for its owner, as ssh-keygen makes it.
    if (::mkdir(QFile::encodeName(path).constData(), S_IRWXU) != 0 && errno != EEXIST)
        fail_file(errno, COULD_NOT_CREATE, path);
}

QString login_name()
{
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(suggested > 0 ? suggested : 16384, '\0');
    passwd entry{};
    passwd *result = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), size_t(buffer.size()), &result) == 0 &&
        result && result->pw_name)
        return QString::fromLocal8Bit(result->pw_name);
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? qEnvironmentVariable("LOGNAME") : user;
}

} // namespace

QRLSSHKeyPair::QRLSSHKeyPair(QObject *parent) : QObject(parent) {}

QString QRLSSHKeyPair::private_key_path() const
{
    QMutexLocker lock(&m_fields);
    return m_private_key_path;
}

QString QRLSSHKeyPair::public_key_path() const
{
    QMutexLocker lock(&m_fields);
    return m_public_key_path;
}

QString QRLSSHKeyPair::public_key() const
{
    QMutexLocker lock(&m_fields);
    return m_public_key;
}

QString QRLSSHKeyPair::public_key_md5_fingerprint() const
{
    return QRLSSHKey::md5_fingerprint(public_key());
}

QString QRLSSHKeyPair::public_key_sha256_fingerprint() const
{
    return QRLSSHKey::sha256_fingerprint(public_key());
}

QString QRLSSHKeyPair::public_key_type() const
{
    return QRLSSHKey::type_name(public_key());
}

QString QRLSSHKeyPair::skipped_dsa_key_path() const
{
    QMutexLocker lock(&m_fields);
    return m_skipped_dsa_key_path;
}

QString QRLSSHKeyPair::ssh_path()
{
    return QDir::homePath() + QStringLiteral("/.ssh");
}

QString QRLSSHKeyPair::comment_fragment()
{
    return login_name() + QLatin1Char('@') + QSysInfo::machineHostName();
}

bool QRLSSHKeyPair::private_key_encrypted(const QByteArray &private_key_text)
{
    const QByteArrayView text(private_key_text);
    if (text.contains(QByteArrayView("-----BEGIN ENCRYPTED PRIVATE KEY-----")))
        return true; // PKCS#8 keeps its encryption inside the Base64 body
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        const QByteArrayView line = text.sliced(start, end - start);
        if (line.startsWith("Proc-Type:") && line.indexOf(QByteArrayView("ENCRYPTED")) >= 0)
            return true;
        start = end + 1;
    }
    return false;
}

bool QRLSSHKeyPair::encrypted_in_any_format(const QByteArray &text)
{
    if (private_key_encrypted(text) || text.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----"))
        return true;
    static const QByteArray begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    static const QByteArray end = "-----END OPENSSH PRIVATE KEY-----";
    const qsizetype from = text.indexOf(begin);
    const qsizetype to = text.indexOf(end);
    if (from < 0 || to < from)
        return false;
    // "openssh-key-v1\0", then the cipher's name as a length-prefixed string.
    QByteArray body = QByteArray::fromBase64(
        text.mid(from + begin.size(), to - from - begin.size()).simplified().replace(' ', ""));
    static const QByteArray magic("openssh-key-v1", 15);
    bool encrypted = false;
    if (body.startsWith(magic) && body.size() >= magic.size() + 4) {
        const quint32 length = qFromBigEndian<quint32>(body.constData() + magic.size());
        encrypted = body.mid(magic.size() + 4, length) != "none";
    }
    QRLSSHKey::wipe(body);
    return encrypted;
}

bool QRLSSHKeyPair::needs_passphrase() const
{
    const QString private_path = private_key_path();
    if (private_path.isEmpty())
        return false;
    QFile file(private_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = file.readAll();
    const bool encrypted = encrypted_in_any_format(text);
    QRLSSHKey::wipe(text);
    if (!encrypted)
        return false;
    // The agent holds it when one of its keys is our public key (type and blob).
    if (qEnvironmentVariableIsEmpty("SSH_AUTH_SOCK"))
        return true;
    QFile public_file(public_key_path().isEmpty() ? private_path + QStringLiteral(".pub")
                                                  : public_key_path());
    const QList<QByteArray> ours = public_file.open(QIODevice::ReadOnly)
                                       ? public_file.readAll().simplified().split(' ')
                                       : QList<QByteArray>();
    if (ours.size() < 2)
        return true;
    QProcess agent;
    agent.start(QStringLiteral("ssh-add"), {QStringLiteral("-L")});
    if (!agent.waitForFinished(5000)) {
        agent.kill();
        agent.waitForFinished();
        return true;
    }
    for (const QByteArray &line : agent.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields.at(0) == ours.at(0) && fields.at(1) == ours.at(1))
            return false;
    }
    return true;
}

void QRLSSHKeyPair::find_keys()
{
    QMutexLocker operation(&m_operation);
    const QString directory = ssh_path();
    // OpenSSH refuses DSA keys (off by default since 7.0, gone since 9.8): tunnels and sync
    // with one could never log in.
    const QString dsa = directory + QStringLiteral("/id_dsa");
    {
        QMutexLocker lock(&m_fields);
        m_skipped_dsa_key_path = QFileInfo::exists(dsa) ? dsa : QString();
    }
    Q_EMIT skipped_dsa_key_path_changed();
    if (QFileInfo(directory).isDir()) {
        for (const char *name : {"id_rsa", "id_ed25519"}) {
            const QString private_path = directory + QLatin1Char('/') + QLatin1String(name);
            const QString public_path = private_path + QStringLiteral(".pub");
            if (QFileInfo::exists(private_path)) {
                set_private_key_path(private_path);
                set_public_key_path(QFileInfo::exists(public_path) ? public_path : QString());
                return;
            }
        }
    }
    set_public_key_path(QString());
    set_private_key_path(QString());
}

QString QRLSSHKeyPair::generate()
{
    QMutexLocker operation(&m_operation);
    const QString directory = ssh_path();
    const QString private_path = directory + QStringLiteral("/id_rsa");
    const QString public_path = private_path + QStringLiteral(".pub");
    const QFileInfo existing(private_path);
    if (existing.exists() || existing.isSymLink())
        return {};

    QByteArray private_pem;
    const QRLSSHKey key = QRLSSHKey::generate_rsa(KEY_BITS, private_pem);
    const QString line = key.public_key_line(comment_fragment());
    try {
        make_ssh_directory(directory);
        // Exclusive creation: a key written meanwhile by someone else is never replaced.
        if (!write_private_file(private_path, private_pem, true)) {
            QRLSSHKey::wipe(private_pem);
            return {};
        }
    } catch (...) {
        QRLSSHKey::wipe(private_pem);
        throw;
    }
    QRLSSHKey::wipe(private_pem);
    write_private_file(public_path, line.toUtf8() + '\n', false);

    set_private_key_path(private_path);
    set_public_key_path(public_path);
    set_public_key(line);
    return line;
}

QString QRLSSHKeyPair::read_public_key(const QString &passphrase)
{
    QMutexLocker operation(&m_operation);
    find_keys();
    // Only operations change the paths, and they wait for this one: these stay as read here.
    const QString public_key_path = this->public_key_path();
    const QString private_key_path = this->private_key_path();
    if (!public_key_path.isNull()) {
        const QString text = QString::fromUtf8(read_file(public_key_path));
        if (QRLSSHKey::valid_public_key(text)) {
            set_public_key(text);
            return text;
        }
        set_public_key(QString());
        return {};
    }
    if (!private_key_path.isNull()) {
        QByteArray text = read_file(private_key_path);
        QByteArray secret = passphrase.toUtf8();
        QString line;
        try {
            if (private_key_encrypted(text) && secret.isEmpty()) {
                throw QRLError{PASSPHRASE_REQUIRED_ERROR_DOMAIN, 0,
                               tr("The private key is encrypted; its passphrase is required.")};
            }
            line = QRLSSHKey::load(text, secret).public_key_line(comment_fragment());
        } catch (...) {
            QRLSSHKey::wipe(text);
            QRLSSHKey::wipe(secret);
            throw;
        }
        QRLSSHKey::wipe(text);
        QRLSSHKey::wipe(secret);
        const QString public_path = private_key_path + QStringLiteral(".pub");
        write_private_file(public_path, line.toUtf8() + '\n', false);
        set_public_key_path(public_path);
        set_public_key(line);
        return line;
    }
    set_public_key(QString());
    return {};
}

void QRLSSHKeyPair::set_private_key_path(const QString &path)
{
    {
        QMutexLocker lock(&m_fields);
        m_private_key_path = path;
    }
    Q_EMIT private_key_path_changed();
    Q_EMIT can_generate_keys_changed();
}

void QRLSSHKeyPair::set_public_key_path(const QString &path)
{
    {
        QMutexLocker lock(&m_fields);
        m_public_key_path = path;
    }
    Q_EMIT public_key_path_changed();
}

void QRLSSHKeyPair::set_public_key(const QString &key)
{
    {
        QMutexLocker lock(&m_fields);
        m_public_key = key;
    }
    Q_EMIT public_key_changed();
    Q_EMIT public_key_md5_fingerprint_changed();
}
