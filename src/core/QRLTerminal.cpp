/*
 * Finds a terminal emulator and starts a command in it. launch_for goes through the candidates in
 * order of preference and takes the first that resolves to a program, and style_of decides how the
 * command is attached to it. run supplies the stored preference and the process environment, then
 * starts the result detached. The command stays a list of words, except for terminals that want a
 * single string, which shell_line produces.
 */
#include "QRLTerminal.h"

#include "QRLKeyValueStore.h"
#include "QRLLog.h"
#include "QRLPreferences.h"

#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// How a terminal takes the command to run.
enum class Style {
    DashE,      // -e program args... (xterm, konsole, alacritty, x-terminal-emulator)
    DashDash,   // -- program args... (gnome-terminal, kgx)
    DashX,      // -x program args... (xfce4-terminal, mate-terminal, terminator)
    Direct,     // program args... (kitty, foot)
    DashEString // -e "one shell line" (tilix, lxterminal, qterminal)
};

// Only the file name counts, so /usr/bin/kitty and kitty are treated alike. Links are not
// followed: x-terminal-emulator gets -e whichever terminal it points to.
Style style_of(const QString &program)
{
    const QString name = QFileInfo(program).fileName();
    static const QHash<QString, Style> known{
        {QStringLiteral("gnome-terminal"), Style::DashDash},
        {QStringLiteral("kgx"), Style::DashDash},
        {QStringLiteral("xfce4-terminal"), Style::DashX},
        {QStringLiteral("mate-terminal"), Style::DashX},
        {QStringLiteral("terminator"), Style::DashX},
        {QStringLiteral("kitty"), Style::Direct},
        {QStringLiteral("foot"), Style::Direct},
        {QStringLiteral("tilix"), Style::DashEString},
        {QStringLiteral("lxterminal"), Style::DashEString},
        {QStringLiteral("qterminal"), Style::DashEString},
    };
    return known.value(name, Style::DashE);
}

} // namespace

const QStringList &QRLTerminal::common_terminals()
{
    static const QStringList terminals{QStringLiteral("x-terminal-emulator"),
                                       QStringLiteral("gnome-terminal"),
                                       QStringLiteral("konsole"),
                                       QStringLiteral("xfce4-terminal"),
                                       QStringLiteral("mate-terminal"),
                                       QStringLiteral("kgx"),
                                       QStringLiteral("tilix"),
                                       QStringLiteral("terminator"),
                                       QStringLiteral("alacritty"),
                                       QStringLiteral("kitty"),
                                       QStringLiteral("foot"),
                                       QStringLiteral("lxterminal"),
                                       QStringLiteral("qterminal"),
                                       QStringLiteral("urxvt"),
                                       QStringLiteral("xterm")};
    return terminals;
}

std::optional<QRLTerminal::Launch> QRLTerminal::launch_for(const QStringList &command,
                                                           const QString &preferred,
                                                           const QProcessEnvironment &environment,
                                                           const Finder &find)
{
    // An empty std::function tests false, so leaving out the argument selects the search of PATH.
    const Finder finder =
        find ? find : [](const QString &name) { return QStandardPaths::findExecutable(name); };
    // A preference or $TERMINAL may hold a path or a name; only its first word is the program
    // (a value like "kitty --single-instance" is not split into options: nothing from it reaches
    // a shell).
    QStringList candidates;
    // The preference comes before $TERMINAL. Either may be empty or blank, an unset variable
    // included, and is then left out.
    for (const QString &value : {preferred, environment.value(QStringLiteral("TERMINAL"))})
        if (!value.trimmed().isEmpty())
            candidates << value.trimmed();
    candidates << common_terminals();

    for (const QString &candidate : candidates) {
        // An absolute path is checked where it is and never passed to the finder. If it is not
        // executable, the result is empty and the next candidate gets its turn, so a stale
        // preference does not prevent a launch.
        const QString program = QFileInfo(candidate).isAbsolute()
                                    ? (QFileInfo(candidate).isExecutable() ? candidate : QString())
                                    : finder(candidate);
        if (program.isEmpty())
            continue;
        Launch launch{program, {}};
        switch (style_of(program)) {
        case Style::DashE:
            // Each word remains an argument of its own: {"ssh", "my box"} becomes -e, ssh, my box,
            // and the space needs no quoting.
            launch.arguments << QStringLiteral("-e") << command;
            break;
        case Style::DashDash:
            launch.arguments << QStringLiteral("--") << command;
            break;
        case Style::DashX:
            launch.arguments << QStringLiteral("-x") << command;
            break;
        case Style::Direct:
            launch.arguments << command;
            break;
        case Style::DashEString:
            // These terminals get exactly two arguments, -e and the whole command as one string,
            // which is why the words must be quoted here.
            launch.arguments << QStringLiteral("-e") << shell_line(command);
            break;
        }
        return launch;
    }
    return std::nullopt;
}

QString QRLTerminal::shell_line(const QStringList &command)
{
    // The + asks for at least one character, so an empty word fails the match and is written as ''
    // instead of vanishing between two spaces.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    QStringList words;
    for (const QString &word : command) {
        if (plain.match(word).hasMatch()) {
            words << word;
            continue;
        }
        QString quoted = word;
        // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        words << QLatin1Char('\'') + quoted + QLatin1Char('\'');
    }
    return words.join(QLatin1Char(' '));
}

bool QRLTerminal::run(const QStringList &command)
{
    // With no preference stored, toString() gives an empty string, which launch_for skips.
    const QString preferred = QRLPreferences::value(QRLPreferences::Terminal).toString();
    const std::optional<Launch> launch =
        launch_for(command, preferred, QProcessEnvironment::systemEnvironment());
    if (!launch) {
        qrl_log(QStringLiteral("terminal: none found"));
        return false;
    }
    qrl_log(QStringLiteral("terminal: ") + launch->program);
    // The arguments go to the program as a list, without a shell in between. True means that the
    // terminal started; how the command inside it ends is not known here.
    return QProcess::startDetached(launch->program, launch->arguments);
}
