#include "QRLPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace QRLPaths {

QString executable_path()
{
#if defined(Q_OS_LINUX)
    // Known before QCoreApplication exists (the boot sequence runs first).
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!self.isEmpty())
        return self;
#endif
    return QCoreApplication::applicationFilePath();
}

QString resources_dir()
{
    const QByteArray override_dir = qgetenv("QUARLO_RESOURCES_DIR");
    if (!override_dir.isEmpty())
        return QString::fromLocal8Bit(override_dir);
    const QDir bin = QFileInfo(executable_path()).absoluteDir();
    return QDir::cleanPath(bin.absoluteFilePath(QStringLiteral("../share/quarlo")));
}

QString resource(const QString &name)
{
    return resources_dir() + QLatin1Char('/') + name;
}

QString config_dir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Quarlo");
}

} // namespace QRLPaths
