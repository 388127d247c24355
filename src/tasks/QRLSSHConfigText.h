#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// One value in an OpenSSH configuration file, written so that OpenSSH reads back exactly that
// value as one argument. OpenSSH splits a line at white space, takes '"' and '\'' as quotes, a
// backslash as an escape (of a quote, a backslash or a space) and "#" as a comment; options that
// expand tokens take "%" as the start of one and "${...}" as an environment variable.
namespace QRLSSHConfigText {

// The value as one argument: as it is when it holds none of the characters above, else in
// double quotes with '"' and '\\' escaped. None when no text can stand for it: it is empty or
// holds a control character (a line end would start an option of its own).
std::optional<QByteArray> argument(const QString &value);

// The same for an option that expands tokens and environment variables (IdentityFile,
// UserKnownHostsFile): "%" is written "%%". None also when the value holds "${", which has no
// escape.
std::optional<QByteArray> expanded_argument(const QString &value);

// The argument of an Include line, which expands no tokens but glob(7) patterns: '\\', '*', '?'
// and '[' are escaped for glob first.
std::optional<QByteArray> include_argument(const QString &path);

// The value of a configuration line's arguments (after the keyword) when they are exactly one
// argument, read as OpenSSH reads it (quotes and escapes undone); none for no argument or
// several.
std::optional<QByteArray> single_argument(const QByteArray &arguments);

} // namespace QRLSSHConfigText
