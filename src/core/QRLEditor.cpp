/*
 * Turns a box target and the user's preference into one command to start. Candidates are tried in
 * order: graphical editors need an SSH alias and an installed program, while the terminal editor
 * needs a shell command and a non-empty $VISUAL or $EDITOR. That variable is split into words here
 * and rebuilt as a quoted line for the box's shell. The first candidate that meets its conditions
 * wins.
 */
#include "QRLEditor.h"

#include "QRLTerminal.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>

namespace {

// The programs each editor installs under, most common first.
QStringList programs_of(const QString &editor)
{
    if (editor == QLatin1String("vscode"))
        return {QStringLiteral("code"), QStringLiteral("code-insiders"), QStringLiteral("codium"),
                QStringLiteral("code-oss")};
    if (editor == QLatin1String("zed"))
        return {QStringLiteral("zed"), QStringLiteral("zeditor")};
    if (editor == QLatin1String("jetbrains"))
        return {QStringLiteral("jetbrains-gateway"), QStringLiteral("gateway")};
    // The terminal editor and unknown ids have no program to look up, so a search over this list
    // finds nothing.
    return {};
}

QString workspace_of(const QString &login)
{
    return QStringLiteral("/home/") + login + QStringLiteral("/workspace");
}

// The arguments of an editor that connects by the alias.
QStringList remote_arguments(const QString &editor, const QString &alias, const QString &login)
{
    if (editor == QLatin1String("vscode"))
        return {QStringLiteral("--remote"), QStringLiteral("ssh-remote+") + alias,
                workspace_of(login)};
    if (editor == QLatin1String("zed"))
        return {QStringLiteral("ssh://") + alias + QStringLiteral("/~/workspace")};
    // Reached for any id other than the two above, so a new graphical editor needs its own branch
    // before this point.
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("type"), QStringLiteral("ssh"));
    query.addQueryItem(QStringLiteral("deploy"), QStringLiteral("false"));
    query.addQueryItem(QStringLiteral("host"), alias);
    query.addQueryItem(QStringLiteral("user"), login);
    query.addQueryItem(QStringLiteral("projectPath"), workspace_of(login));
    return {QStringLiteral("jetbrains-gateway://connect#") + query.toString(QUrl::FullyEncoded)};
}

// The words of a variable such as $EDITOR as a POSIX shell splits them: blanks separate,
// '...' and "..." quote, a backslash escapes the next character (inside "..." only before
// another one of \"$`). Nothing is expanded.
QStringList shell_words(const QString &text)
{
    QStringList words;
    QString word;
    bool in_word = false;
    QChar quote;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Tested before the backslash, because inside single quotes a backslash is an ordinary
        // character.
        if (quote == QLatin1Char('\'')) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
        } else if (c == QLatin1Char('\\') && i + 1 < text.size() &&
                   (quote.isNull() || QStringLiteral("\\\"$`").contains(text.at(i + 1)))) {
            word += text.at(++i);
            in_word = true;
        } else if (quote == QLatin1Char('"')) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            // An opening quote starts a word even if nothing follows inside it, so "" yields an
            // empty argument instead of vanishing.
            in_word = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
            if (in_word)
                words << word;
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it to end it. An unclosed quote is accepted and runs to the
    // end of the text.
    if (in_word)
        words << word;
    return words;
}

} // namespace

const QStringList &QRLEditor::editors()
{
    static const QStringList ids{QStringLiteral("vscode"), QStringLiteral("zed"),
                                 QStringLiteral("jetbrains"), TERMINAL};
    return ids;
}

QString QRLEditor::title(const QString &editor)
{
    if (editor == QLatin1String("vscode"))
        return tr("VS Code");
    if (editor == QLatin1String("zed"))
        return tr("Zed");
    if (editor == QLatin1String("jetbrains"))
        return tr("JetBrains Gateway");
    if (editor == TERMINAL)
        return tr("Terminal editor ($EDITOR)");
    return editor;
}

QString QRLEditor::remote_line(const QString &editor)
{
    const QStringList words = shell_words(editor);
    if (words.isEmpty())
        return {};
    // $HOME is left for the box's shell to expand, and && keeps the editor from starting if the
    // workspace can't be entered. For "vim -p" the words passed on are vim, -p and the dot that
    // names the workspace.
    return QStringLiteral("cd \"$HOME/workspace\" && exec ") +
           QRLTerminal::shell_line(words + QStringList{QStringLiteral(".")});
}

std::optional<QRLEditor::Launch> QRLEditor::launch_for(const Target &target,
                                                       const QString &preferred,
                                                       const QProcessEnvironment &environment,
                                                       const Finder &find)
{
    const Finder finder =
        find ? find : [](const QString &name) { return QStandardPaths::findExecutable(name); };
    QStringList order = editors();
    // An unknown or empty preference leaves the default order. With "zed" the order becomes zed,
    // vscode, jetbrains, terminal, so the others remain as fallbacks.
    if (order.contains(preferred)) {
        order.removeAll(preferred);
        order.prepend(preferred);
    }
    for (const QString &editor : std::as_const(order)) {
        if (editor == TERMINAL) {
            // $VISUAL wins over $EDITOR, which is read only when the first is unset or blank.
            QString value = environment.value(QStringLiteral("VISUAL")).trimmed();
            if (value.isEmpty())
                value = environment.value(QStringLiteral("EDITOR")).trimmed();
            const QString line = remote_line(value);
            if (line.isEmpty() || target.shell_command.isEmpty())
                continue;
            // -t: the editor needs a terminal in the box.
            QStringList command = target.shell_command;
            // Index 1 is just after the program, ahead of the other options and the destination:
            // ssh -- web.quarlo becomes ssh -t -- web.quarlo, then the remote line as one last
            // argument. The emptiness test above makes this index valid.
            command.insert(1, QStringLiteral("-t"));
            command << line;
            return Launch{editor, command.first(), command.mid(1)};
        }
        // Skips only this editor, since the terminal one may still come later in the order and
        // works without an alias.
        if (target.alias.isEmpty())
            continue;
        for (const QString &name : programs_of(editor)) {
            const QString program = finder(name);
            if (!program.isEmpty())
                return Launch{editor, program,
                              remote_arguments(editor, target.alias, target.login)};
        }
    }
    return std::nullopt;
}
