#include "QRLPortOwner.h"

#include "QRLListeningSockets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <unistd.h>

namespace {

QString read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

namespace QRLPortOwner {

QString describe(int port, qint64 except)
{
    QSet<QString> inodes;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"})
        for (const QRLListeningSockets::Socket &socket :
             QRLListeningSockets::parse(read_all(QString::fromLatin1(table))))
            if (socket.port == port && socket.inode)
                inodes.insert(QStringLiteral("socket:[%1]").arg(socket.inode));
    if (inodes.isEmpty())
        return {};
    const QStringList pids =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool numeric = false;
        if (pid.toLongLong(&numeric) == except || !numeric)
            continue;
        const QString fd_dir = QStringLiteral("/proc/") + pid + QStringLiteral("/fd");
        const QStringList fds = QDir(fd_dir).entryList(QDir::System | QDir::NoDotAndDotDot);
        const bool holds = std::any_of(fds.begin(), fds.end(), [&](const QString &fd) {
            char target[64] = {};
            const QByteArray path = QFile::encodeName(fd_dir + QLatin1Char('/') + fd);
            const ssize_t size = ::readlink(path.constData(), target, sizeof(target) - 1);
            return size > 0 && inodes.contains(QString::fromLatin1(target, size));
        });
        if (holds) {
            const QString name =
                read_all(QStringLiteral("/proc/") + pid + QStringLiteral("/comm")).trimmed();
            return QCoreApplication::translate("QRLPortOwner", "%1 (process %2)")
                .arg(name.isEmpty() ? QStringLiteral("?") : name, pid);
        }
    }
    return {};
}

QString in_use_message(int port, qint64 except)
{
    const QString owner = describe(port, except);
    if (owner.isEmpty())
        return QCoreApplication::translate("QRLPortOwner", "Port %1 is in use on this computer.")
            .arg(port);
    return QCoreApplication::translate("QRLPortOwner", "Port %1 is in use on this computer by %2.")
        .arg(port)
        .arg(owner);
}

} // namespace QRLPortOwner
