// Platforms without XEmbed: Qt knows whether there is a tray (macOS always has its menu bar).
#include <QtGlobal>
#if !defined(Q_OS_LINUX)

#include "QRLTrayProbe.h"

#include <QSystemTrayIcon>

bool QRLTrayProbe::xembed_tray()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

#endif
