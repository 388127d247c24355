#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

// What the tunnel and file-sync tasks share about reaching a box over ssh.
namespace QRLBoxSSH {

// The text form of a value with every character removed that is not an ASCII letter, digit, '-'
// or '.', so that a host name from the service cannot add options to a command line.
QString sanitize(const QVariant &value);

// The login argument: the box user setting ("quarlo" by default), "@" and the sanitized host.
QString login(const QVariant &host);

// Options that make ssh use the app's own key pair and the known-hosts file under the app's home
// directory: OpenSSH takes "~" from the account database, not from HOME, and could otherwise log
// in with another key than the one the app registered. Without a key pair nothing about the
// identity is added.
QStringList identity_options();

// The full path of a launcher among the internal helpers ("quarlo-ssh", "quarlo-unison").
QString executable(const QString &name);

// Kills (SIGKILL) every process of this user whose name or argv[0] (without its folder) is
// exactly `name`: clients left over from an earlier run. No shell is involved; the outcome is
// ignored.
void kill_leftover_processes(const QString &name);

} // namespace QRLBoxSSH
