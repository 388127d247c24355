#pragma once

#include <QString>

namespace QRLPaths {
// Absolute path of the running executable (works before QCoreApplication exists).
QString executable_path();
// The resources directory: <dir of executable>/../share/quarlo, in the build tree as installed.
// QUARLO_RESOURCES_DIR overrides it (tests run from other folders).
QString resources_dir();
QString resource(const QString &name);
// Internal helper programs (the quarlo-ssh and quarlo-unison launchers): <dir of
// executable>/../libexec/quarlo, in the build tree as installed. QUARLO_LIBEXEC_DIR overrides it
// (tests put stand-ins there).
QString libexec_dir();
QString helper(const QString &name);
// Per-user configuration folder of the app (~/.config/Quarlo, honouring XDG_CONFIG_HOME).
QString config_dir();
} // namespace QRLPaths
