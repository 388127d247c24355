/*
 * Converts between a value and its written form in an OpenSSH configuration. The writers each add
 * the escapes their kind of option needs and end in argument(), which does the quoting;
 * single_argument() goes the other way, but leaves glob escapes in place for its caller.
 */
#include "QRLSSHConfigText.h"

#include <QFile>

namespace QRLSSHConfigText {

namespace {

bool has_control_character(const QString &value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

bool needs_quotes(const QByteArray &text)
{
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '#')
            return true;
    }
    return false;
}

} // namespace

std::optional<QByteArray> argument(const QString &value)
{
    if (value.isEmpty() || has_control_character(value))
        return std::nullopt;
    QByteArray text = QFile::encodeName(value);
    if (!needs_quotes(text))
        return text;
    // Backslashes go first; the other way round, those added before quotes would be doubled again.
    // a"b\c becomes "a\"b\\c".
    text.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + text + '"';
}

std::optional<QByteArray> expanded_argument(const QString &value)
{
    if (value.contains(QLatin1String("${")))
        return std::nullopt;
    QString escaped = value;
    return argument(escaped.replace(QLatin1Char('%'), QLatin1String("%%")));
}

std::optional<QByteArray> include_argument(const QString &path)
{
    QString escaped;
    escaped.reserve(path.size());
    for (const QChar c : path) {
        // These backslashes are for glob; argument() then doubles them for the configuration's own
        // reading, so a*b ends up as "a\\*b" in quotes.
        if (c == QLatin1Char('\\') || c == QLatin1Char('*') || c == QLatin1Char('?') ||
            c == QLatin1Char('['))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return argument(escaped);
}

std::optional<QByteArray> single_argument(const QByteArray &arguments)
{
    const QByteArray text = arguments.trimmed();
    QByteArray value;
    char quote = 0;
    qsizetype i = 0;
    for (; i < text.size(); ++i) {
        const char c = text.at(i);
        const char next = i + 1 < text.size() ? text.at(i + 1) : '\0';
        // A backslash before anything else, or at the end, stays in the value.
        if (c == '\\' && (next == '"' || next == '\'' || next == '\\' || (!quote && next == ' ')))
            value += text.at(++i);
        else if (!quote && (c == ' ' || c == '\t'))
            break;
        else if (!quote && (c == '"' || c == '\''))
            quote = c;
        else if (quote && c == quote)
            quote = 0;
        else if (i == 0 && c == '#')
            break; // a comment (inside a word, "#" is part of it)
        else
            value += c;
    }
    // Unbalanced quotes, nothing, or more after white space (other than a comment).
    const QByteArray rest = text.mid(i).trimmed();
    // For "a b" # x the loop stops at the space after the closing quote, and the rest is a
    // comment, so the value is a b. Unquoted, a b leaves the rest "b" and gives none.
    if (quote || value.isEmpty() || (!rest.isEmpty() && !rest.startsWith('#')))
        return std::nullopt;
    return value;
}

} // namespace QRLSSHConfigText
