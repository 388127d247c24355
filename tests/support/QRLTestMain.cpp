#include "QRLTestMain.h"

#include <QDir>

namespace {
QString g_home;
}

namespace QRLTest {

void use_private_home(const QString &dir)
{
    g_home = dir;
    // Run straight from a shell as under CTest: no display needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A key path that names no property, or one whose changes cannot be seen, aborts the test
    // (and an app it starts) instead of being silently dead.
    qputenv("QUARLO_STRICT_KEY_PATHS", "1");
    const auto set = [&](const char *name, const QString &path) {
        QDir().mkpath(path);
        qputenv(name, path.toUtf8());
    };
    set("HOME", dir);
    set("XDG_CONFIG_HOME", dir + QStringLiteral("/.config"));
    set("XDG_DATA_HOME", dir + QStringLiteral("/.local/share"));
    set("XDG_CACHE_HOME", dir + QStringLiteral("/.cache"));
    set("XDG_STATE_HOME", dir + QStringLiteral("/.local/state"));
}

QString home()
{
    return g_home;
}

} // namespace QRLTest
