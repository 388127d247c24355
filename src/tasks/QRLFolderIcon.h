#pragma once

#include <QString>

// Gives a folder a custom icon in the desktop's file managers: a `.directory` entry with Icon=
// (read by KDE's Dolphin and others) and, where `gio` is present, the GIO attribute
// metadata::custom-icon (GNOME Files and other GIO-based ones). Failures are only logged.
namespace QRLFolderIcon {
void set(const QString &folder, const QString &icon_file);
}
