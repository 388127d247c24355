#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Runs a command in the user's terminal emulator. The terminal is the first one found of: the
// "terminal" preference (a program name or path), $TERMINAL, x-terminal-emulator (the Debian
// alternative), then common terminals. Each terminal takes the command its own way ("--",
// "-e", "-x", ...); an unknown one is given "-e", as xterm and most others take it.
class QRLTerminal
{
public:
    struct Launch
    {
        QString program; // full path
        QStringList arguments;
    };

    // Terminals tried after the preference and $TERMINAL, in order.
    static const QStringList &common_terminals();

    // Where to look for programs (default: PATH through QStandardPaths).
    using Finder = std::function<QString(const QString &name)>;

    // The terminal and its arguments for `command`, or none when no terminal is found.
    static std::optional<Launch> launch_for(const QStringList &command, const QString &preferred,
                                            const QProcessEnvironment &environment,
                                            const Finder &find = {});
    // The command as one line a POSIX shell reads back as the same words.
    static QString shell_line(const QStringList &command);

    // Starts `command` in the terminal that launch_for finds, detached from the app (the shell
    // outlives it). False when no terminal was found or it could not be started.
    static bool run(const QStringList &command);
};
