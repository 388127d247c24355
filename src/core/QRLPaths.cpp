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

namespace {

// A folder beside the executable's own bin/ folder, so that the build tree, an installed copy
// and a copy moved to another prefix all find theirs; the environment variable overrides it.
QString beside_bin(const char *override_variable, const QString &relative)
{
    const QByteArray override_dir = qgetenv(override_variable);
    if (!override_dir.isEmpty())
        return QString::fromLocal8Bit(override_dir);
    const QDir bin = QFileInfo(executable_path()).absoluteDir();
    return QDir::cleanPath(bin.absoluteFilePath(relative));
}

} // namespace

QString resources_dir()
{
    return beside_bin("QUARLO_RESOURCES_DIR", QStringLiteral("../share/quarlo"));
}

QString libexec_dir()
{
    return beside_bin("QUARLO_LIBEXEC_DIR", QStringLiteral("../libexec/quarlo"));
}

QString helper(const QString &name)
{
    return libexec_dir() + QLatin1Char('/') + name;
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
