#pragma once

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Which of the user's own editors opens a box's workspace over SSH, and how. The editors, tried in
// this order unless the "editor" preference names one (then that one first):
//   "vscode"     VS Code and its builds: code --remote ssh-remote+ALIAS /home/LOGIN/workspace
//   "zed"        zed ssh://ALIAS/~/workspace
//   "jetbrains"  JetBrains Gateway, given its jetbrains-gateway://connect#... link
//   "terminal"   $VISUAL or $EDITOR, run in the box over "ssh -t" in the terminal of Open Shell
// The first three connect by the box's SSH alias, which they read from ~/.ssh/config, so they
// are offered only while the box's entry there is in effect. Nothing of the editor's own value
// reaches a shell on this computer; in the box it is quoted word by word.
class QRLEditor
{
    Q_DECLARE_TR_FUNCTIONS(QRLEditor)

public:
    struct Launch
    {
        QString editor;        // its id ("vscode", ...)
        QString program;       // full path; for "terminal", "ssh" (run in the terminal)
        QStringList arguments; // for "terminal", the whole ssh command line after the program
        bool in_terminal() const { return editor == TERMINAL; }
    };

    // What the box is reached by.
    struct Target
    {
        QString alias;             // the SSH alias in effect ("web.quarlo"), empty without one
        QStringList shell_command; // what Open Shell runs: ssh, its options, the destination
        QString login;             // the login name on the box
    };

    static inline const QString TERMINAL = QStringLiteral("terminal");

    // Every editor id, in the order they are tried.
    static const QStringList &editors();
    // "VS Code", "Zed", ...: what the General pane lists.
    static QString title(const QString &editor);

    using Finder = std::function<QString(const QString &name)>;

    // The first editor found for the target, none when none is installed (or none can reach
    // the box: without an alias only the terminal editor can).
    static std::optional<Launch> launch_for(const Target &target, const QString &preferred,
                                            const QProcessEnvironment &environment,
                                            const Finder &find = {});
    // The command the box runs for the terminal editor: into the workspace, then the editor on
    // it. `editor` is the value of $VISUAL or $EDITOR, split into words as a shell would.
    static QString remote_line(const QString &editor);
};
