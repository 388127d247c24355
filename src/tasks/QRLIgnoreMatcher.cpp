/*
 * Turns ignore rules into regular expressions once, in the constructor, and then answers for a
 * path by matching its last component, the whole path and, where such rules exist, the path and
 * its parents. Globs go through translate(), which calls itself for the alternatives of a brace,
 * while a Regex rule is used as written. ignores() only reads the compiled lists, and since one
 * match is enough, the order of the rules does not change an answer.
 */
#include "QRLIgnoreMatcher.h"

#include <algorithm>

namespace {

// One pattern of each kind as one alternation, so that a path costs one match per kind however
// many rules there are; a rule that does not compile is left out alone.
QList<QRegularExpression> compiled(const QStringList &patterns)
{
    // No patterns must give an empty list: joined, they would form an expression that matches
    // empty text, and ignores() could not skip its walk over the parents.
    if (patterns.isEmpty())
        return {};
    QStringList groups;
    for (const QString &pattern : patterns)
        groups << QStringLiteral("(?:") + pattern + QLatin1Char(')');
    const QRegularExpression all(
        QRegularExpression::anchoredPattern(groups.join(QLatin1Char('|'))));
    if (all.isValid())
        return {all};
    QList<QRegularExpression> one_by_one;
    for (const QString &pattern : patterns) {
        QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
        if (re.isValid())
            one_by_one << re;
    }
    return one_by_one;
}

bool any_match(const QList<QRegularExpression> &list, const QString &text)
{
    return std::any_of(list.begin(), list.end(),
                       [&text](const QRegularExpression &re) { return re.match(text).hasMatch(); });
}

// unison's names of its files in transfer.
bool is_unison_temporary(const QString &name)
{
    return name.startsWith(QLatin1String(".unison.")) &&
           name.endsWith(QLatin1String(".unison.tmp"));
}

// The regular expression of glob[from, to): `at_start` when it begins a path component.
QString translate(const QString &glob, qsizetype from, qsizetype to, bool at_start)
{
    static const QString special = QStringLiteral(".[]()*+?^$|\\{}");
    QString regex;
    for (qsizetype i = from; i < to; ++i) {
        const QChar c = glob.at(i);
        // A wildcard at the start of a component does not take its leading dot.
        const QString no_dot = at_start ? QStringLiteral("(?!\\.)") : QString();
        if (c == QLatin1Char('*')) {
            // At the start of a component "*~" becomes "(?!\.)[^/]*~", which takes "x~" but not
            // ".x~".
            regex += no_dot + QStringLiteral("[^/]*");
        } else if (c == QLatin1Char('?')) {
            regex += no_dot + QStringLiteral("[^/]");
        } else if (c == QLatin1Char('[') && glob.indexOf(QLatin1Char(']'), i + 2) > 0 &&
                   glob.indexOf(QLatin1Char(']'), i + 2) < to) {
            // The search starts two places on, so a set is never empty: in "[]a]" the first "]"
            // belongs to the set. A "[" that is never closed is taken literally further down.
            const qsizetype end = glob.indexOf(QLatin1Char(']'), i + 2);
            QString set = glob.mid(i + 1, end - i - 1);
            if (set.startsWith(QLatin1Char('!')) || set.startsWith(QLatin1Char('^')))
                set[0] = QLatin1Char('^');
            set.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
            regex += no_dot + QLatin1Char('[') + set + QLatin1Char(']');
            i = end;
        } else if (c == QLatin1Char('{')) {
            // Alternatives up to the matching brace, each translated on its own.
            qsizetype depth = 0;
            // Only commas outside inner braces separate: "{a,{b,c}}" splits into "a" and "{b,c}",
            // and the second is split by the recursive call.
            qsizetype end = -1;
            QList<qsizetype> commas;
            for (qsizetype j = i + 1; j < to && end < 0; ++j) {
                const QChar d = glob.at(j);
                if (d == QLatin1Char('{'))
                    ++depth;
                else if (d == QLatin1Char('}') && depth-- == 0)
                    end = j;
                else if (d == QLatin1Char(',') && depth == 0)
                    commas << j;
            }
            if (end < 0) {
                regex += QStringLiteral("\\{");
                // The continue skips the update at the end of the loop, so it is done here.
                at_start = false;
                continue;
            }
            QStringList alternatives;
            qsizetype begin = i + 1;
            for (const qsizetype comma : commas + QList<qsizetype>{end}) {
                // Each alternative inherits at_start, so the "*" of a leading "{*.o,core}" does
                // not take a dot either.
                alternatives << translate(glob, begin, comma, at_start);
                begin = comma + 1;
            }
            regex += QStringLiteral("(?:") + alternatives.join(QLatin1Char('|')) + QLatin1Char(')');
            i = end;
        } else if (c == QLatin1Char('\\') && i + 1 < to) {
            // The character after a backslash stands for itself; a backslash that ends the range
            // falls through and is matched literally.
            regex += QRegularExpression::escape(QString(glob.at(++i)));
        } else {
            regex += special.contains(c) ? QLatin1Char('\\') + QString(c) : QString(c);
        }
        at_start = c == QLatin1Char('/');
    }
    return regex;
}

} // namespace

QString QRLIgnoreMatcher::glob_regex(const QString &glob)
{
    return translate(glob, 0, glob.size(), true);
}

QRLIgnoreMatcher::QRLIgnoreMatcher(const QStringList &rules)
{
    QStringList names;
    QStringList paths;
    QStringList below;
    for (const QString &rule : rules) {
        const qsizetype space = rule.indexOf(QLatin1Char(' '));
        if (space < 0)
            continue;
        const QString kind = rule.left(space);
        // Only the first space separates, so "Name a b" has the pattern "a b".
        const QString pattern = rule.mid(space + 1).trimmed();
        if (kind == QLatin1String("Name"))
            names << glob_regex(pattern);
        else if (kind == QLatin1String("Path"))
            paths << glob_regex(pattern);
        else if (kind == QLatin1String("Regex"))
            paths << pattern;
        else if (kind == QLatin1String("BelowPath"))
            below << glob_regex(pattern);
    }
    m_names = compiled(names);
    m_paths = compiled(paths);
    m_below = compiled(below);
}

bool QRLIgnoreMatcher::ignores(const QString &path) const
{
    // Without a "/" lastIndexOf() gives -1, and the name is the whole path.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (is_unison_temporary(name) || any_match(m_names, name) || any_match(m_paths, path))
        return true;
    if (m_below.isEmpty())
        return false;
    // For "a/b/c" this tries "a/b/c", "a/b" and "a".
    for (qsizetype end = path.size(); end > 0; end = path.lastIndexOf(QLatin1Char('/'), end - 1)) {
        if (any_match(m_below, path.left(end)))
            return true;
    }
    return false;
}
