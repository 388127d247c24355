#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <sys/types.h>

// What the tunnel and file-sync tasks share about reaching a box over ssh.
namespace QRLBoxSSH {

// The text form of a value with every character removed that is not an ASCII letter, digit, '-'
// or '.', so that a host name from the service cannot add options to a command line.
QString sanitize(const QVariant &value);

// How soon ssh gives up on a box that stopped answering.
struct Liveness
{
    int alive_interval_s = 60;  // a probe after this long without traffic from the box
    int alive_count_max = 2;    // unanswered probes before ssh ends the connection
    int connect_timeout_s = 30; // for the connection and the login handshake
};

// The ssh options of the above ("-o", "TCPKeepAlive=yes", "-o", "ServerAliveInterval=60",
// ...), shared by the tunnels' client and the one unison starts, so that a dead or frozen link
// ends the client instead of leaving it waiting for ever.
QStringList liveness_options(const Liveness &liveness = {});

// Whether a box's host can be put on an ssh command line on its own: something is left of it
// once sanitized, and it does not begin with "-" (ssh would read it as an option).
bool is_usable_host(const QVariant &host);

// The login name on the boxes: the box user setting, "quarlo" by default.
QString user();

// The login argument: user(), "@" and the sanitized host.
QString login(const QVariant &host);

// The arguments of an unattended session in the box that runs `command` in the box's shell: no
// terminal, the host key rule, key login only, no prompts, `options` before port and login.
QStringList command_arguments(const QVariant &host, const QVariant &port,
                              const QStringList &options, const QString &command);

// Options that make ssh use the app's own key pair and the known-hosts file under the app's home
// directory: OpenSSH takes "~" from the account database, not from HOME, and could otherwise log
// in with another key than the one the app registered. Without a key pair nothing about the
// identity is added.
QStringList identity_options();

// An interactive OpenSSH login to the box, as the user runs it in a terminal: the system's ssh
// (not the launcher, so that a shell is never taken for a client the app left behind) with the
// tunnels' key, known-hosts file, host key rule, port and login.
QStringList shell_command(const QVariant &host, const QVariant &port);

// Whether the app's key pair cannot log in unattended: encrypted, and not in the user's
// ssh-agent (QRLSSHKeyPair::needs_passphrase). The tunnels and the file sync then say so in the
// same words, passphrase_needed_message().
bool key_needs_passphrase();
QString passphrase_needed_message();

// The known-hosts file the app's ssh uses: ~/.ssh/known_hosts of the app's home.
QString known_hosts_file();

// Removes the host key recorded for the box's host and port from the known-hosts file the app
// uses (ssh-keygen -R), so that the next connection records the key the box has now.
bool forget_host_key(const QVariant &host, const QVariant &port);

// The full path of a launcher among the internal helpers ("quarlo-ssh", "quarlo-unison").
QString executable(const QString &name);

// Whether the process runs under that name: its process name or its argv[0] without the folder.
bool process_is_named(pid_t pid, const QString &name);

// Kills (SIGKILL) every process of this user whose name or argv[0] (without its folder) is
// exactly `name`: clients left over from an earlier run. No shell is involved; the outcome is
// ignored.
void kill_leftover_processes(const QString &name);

} // namespace QRLBoxSSH
