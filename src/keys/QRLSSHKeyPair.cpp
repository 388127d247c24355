#include "QRLSSHKeyPair.h"

#include "QRLError.h"
#include "QRLSSHKey.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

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

void QRLSSHKeyPair::find_keys()
{
    QMutexLocker operation(&m_operation);
    const QString directory = ssh_path();
    if (QFileInfo(directory).isDir()) {
        for (const char *name : {"id_dsa", "id_rsa", "id_ed25519"}) {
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
