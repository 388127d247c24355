/*
 * Turns ignore patterns in .gitignore style into unison "Name" and "Regex" rules, and applies such
 * rules to a local folder tree. translate() handles the lines of one folder,
 * from_gitignore_files() feeds it each .gitignore found on a walk, and for_folder() joins both
 * results for a sync root. In the other direction, Matcher compiles finished rules into regular
 * expressions, which count_ignored() tests against the entries on disk. Both walks go breadth
 * first over paths relative to the root, where an empty string is the root itself, and both are
 * bounded. Patterns with no unison form are handed back in "untranslated" instead of being
 * dropped.
 */
#include "QRLSyncIgnores.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace QRLSyncIgnores {

const QStringList &defaults()
{
    // No entry contains a slash, so translate() makes a "Name" rule of each and the .gitignore
    // walk can compare them with bare folder names. ".#*" begins with a dot, so it is not taken
    // for a comment line.
    static const QStringList list{
        // dependencies and environments
        QStringLiteral("node_modules"), QStringLiteral(".venv"), QStringLiteral("venv"),
        // caches and build leftovers
        QStringLiteral("__pycache__"), QStringLiteral("*.pyc"), QStringLiteral(".pytest_cache"),
        QStringLiteral(".mypy_cache"), QStringLiteral(".tox"), QStringLiteral(".gradle"),
        QStringLiteral(".next"), QStringLiteral(".parcel-cache"),
        // editors and systems
        QStringLiteral(".DS_Store"), QStringLiteral("Thumbs.db"), QStringLiteral("*.swp"),
        QStringLiteral("*.swo"), QStringLiteral("*~"), QStringLiteral(".#*")};
    return list;
}

namespace {

// Text taken literally in a unison regular expression.
QString escape_regex(const QString &text)
{
    QString escaped;
    for (const QChar c : text) {
        if (QStringLiteral(".[]()*+?^$|\\{}").contains(c))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

// A glob of one path component or more as a regular expression ("*" and "?" stay within a
// component, "[...]" is kept).
QString glob_to_regex(const QString &glob)
{
    QString regex;
    for (qsizetype i = 0; i < glob.size(); ++i) {
        const QChar c = glob.at(i);
        if (c == QLatin1Char('*'))
            regex += QStringLiteral("[^/]*");
        else if (c == QLatin1Char('?'))
            regex += QStringLiteral("[^/]");
        else if (c == QLatin1Char('[')) {
            // The set ends at the first "]" after the bracket. "[!ab]" becomes "[^ab]"; a "[" that
            // is never closed stands for itself.
            const qsizetype end = glob.indexOf(QLatin1Char(']'), i + 1);
            if (end < 0) {
                regex += QStringLiteral("\\[");
                continue;
            }
            QString set = glob.mid(i + 1, end - i - 1);
            if (set.startsWith(QLatin1Char('!')))
                set[0] = QLatin1Char('^');
            regex += QLatin1Char('[') + set + QLatin1Char(']');
            // Resume on the closing bracket; the loop's own increment steps past it.
            i = end;
        } else {
            regex += escape_regex(QString(c));
        }
    }
    return regex;
}

// The globs of one path component each ("node_modules", "*.pyc") compiled once, for the walks
// below: matching a name against freshly compiled patterns per folder dominated the cost of a
// large tree.
QList<QRegularExpression> compiled_names(const QStringList &globs)
{
    QList<QRegularExpression> names;
    names.reserve(globs.size());
    // Anchored, so the whole name has to match: "venv" does not match "venv2".
    for (const QString &glob : globs)
        names << QRegularExpression(QRegularExpression::anchoredPattern(glob_to_regex(glob)));
    return names;
}

bool matches_any(const QList<QRegularExpression> &list, const QString &text)
{
    // An empty list matches nothing.
    return std::any_of(list.begin(), list.end(),
                       [&text](const QRegularExpression &re) { return re.match(text).hasMatch(); });
}

} // namespace

Rules translate(const QStringList &patterns, const QString &dir)
{
    Rules result;
    const QString prefix = dir.isEmpty() ? QString() : dir + QLatin1Char('/');
    for (const QString &line : patterns) {
        QString pattern = line.trimmed();
        if (pattern.isEmpty() || pattern.startsWith(QLatin1Char('#')))
            continue;
        // Names the nested .gitignore a pattern came from. With an empty dir it stays bare, since
        // only the caller knows whether it was configured or read from the root's .gitignore.
        const QString named =
            prefix.isEmpty() ? pattern : prefix + QStringLiteral(".gitignore: ") + pattern;
        // No unison form: negations, escapes, "**" other than leading or trailing, spaces
        // (unison would read them as part of its own syntax).
        if (pattern.startsWith(QLatin1Char('!')) || pattern.contains(QLatin1Char('\\'))) {
            result.untranslated << named;
            continue;
        }
        // Must come before the anchoring test below, or the trailing slash of "build/" would tie
        // it to this folder.
        while (pattern.endsWith(QLatin1Char('/')))
            pattern.chop(1); // folders only: unison cannot tell, the name is ignored either way
        const bool anywhere = pattern.startsWith(QStringLiteral("**/"));
        if (anywhere)
            pattern = pattern.mid(3);
        // A slash before the end ties the pattern to the .gitignore's folder.
        const bool anchored = !anywhere && pattern.contains(QLatin1Char('/'));
        // Only now, as the leading slash was needed to see that "/dist" is anchored.
        if (pattern.startsWith(QLatin1Char('/')))
            pattern = pattern.mid(1);
        if (pattern.endsWith(QStringLiteral("/**")))
            pattern.chop(3); // the folder, and so all below it
        if (pattern.isEmpty() || pattern.contains(QStringLiteral("**"))) {
            result.untranslated << named;
            continue;
        }
        if (anchored)
            result.rules << QStringLiteral("Regex ") + escape_regex(prefix) +
                                glob_to_regex(pattern);
        else if (prefix.isEmpty() && !pattern.contains(QLatin1Char('/')))
            result.rules << QStringLiteral("Name ") + pattern;
        else // below the .gitignore's folder, at any depth
            result.rules << QStringLiteral("Regex ") + escape_regex(prefix) +
                                QStringLiteral("(.*/)?") + glob_to_regex(pattern);
    }
    return result;
}

Rules from_gitignore_files(const QString &root, const QStringList &ignored_names)
{
    Rules result;
    const QList<QRegularExpression> skipped = compiled_names(ignored_names);
    QStringList pending{QString()};
    int folders = 0;
    // After 2000 folders the walk ends, and the rules gathered so far are returned.
    while (!pending.isEmpty() && folders++ < 2000) {
        const QString dir = pending.takeFirst();
        const QString path = dir.isEmpty() ? root : root + QLatin1Char('/') + dir;
        QFile file(path + QStringLiteral("/.gitignore"));
        // Stays empty when there is no readable .gitignore; the folder's children are still
        // visited.
        QStringList lines;
        if (file.open(QIODevice::ReadOnly))
            lines = QString::fromUtf8(file.read(1024 * 1024)).split(QLatin1Char('\n'));
        const Rules rules = translate(lines, dir);
        result.rules << rules.rules;
        for (const QString &pattern : rules.untranslated)
            result.untranslated << (dir.isEmpty() ? QStringLiteral(".gitignore: ") + pattern
                                                  : pattern);
        // Symbolic links are left out, so a link back to a parent cannot make the walk circle.
        const QStringList children = QDir(path).entryList(QDir::Dirs | QDir::Hidden |
                                                          QDir::NoDotAndDotDot | QDir::NoSymLinks);
        for (const QString &child : children) {
            // Only the names passed in prune the walk; the rules just read from .gitignore files
            // do not.
            if (child == QLatin1String(".git") || matches_any(skipped, child))
                continue;
            pending << (dir.isEmpty() ? child : dir + QLatin1Char('/') + child);
        }
    }
    return result;
}

Rules for_folder(const QString &root, const QStringList &patterns)
{
    Rules rules = translate(patterns);
    // The patterns serve a second time here as folder names to skip, so a .gitignore inside an
    // ignored node_modules adds no rules.
    const Rules gitignored = from_gitignore_files(root, patterns);
    rules.rules << gitignored.rules;
    rules.untranslated << gitignored.untranslated;
    return rules;
}

Matcher::Matcher(const QStringList &rules)
{
    QStringList name_patterns;
    QStringList path_patterns;
    for (const QString &rule : rules) {
        if (rule.startsWith(QLatin1String("Name "))) {
            QString globs = rule.mid(5);
            if (globs.startsWith(QLatin1Char('{')) && globs.endsWith(QLatin1Char('}')))
                globs = globs.mid(1, globs.size() - 2);
            // "Name {*.o,*.a}" yields two patterns. The group around each keeps a "|" inside one
            // rule from splitting it when all are joined.
            for (const QString &glob : globs.split(QLatin1Char(',')))
                name_patterns << QStringLiteral("(?:") + glob_to_regex(glob) + QLatin1Char(')');
        } else if (rule.startsWith(QLatin1String("Regex "))) {
            path_patterns << QStringLiteral("(?:") + rule.mid(6) + QLatin1Char(')');
        }
    }
    const auto alternation = [](const QStringList &patterns) {
        QList<QRegularExpression> list;
        // One combined expression means one match per list for each entry, however many rules
        // there are.
        const QRegularExpression all(
            QRegularExpression::anchoredPattern(patterns.join(QLatin1Char('|'))));
        if (patterns.isEmpty())
            return list;
        if (all.isValid())
            return list << all;
        // One bad rule must not take the others with it.
        for (const QString &pattern : patterns)
            list << QRegularExpression(QRegularExpression::anchoredPattern(pattern));
        return list;
    };
    m_names = alternation(name_patterns);
    m_paths = alternation(path_patterns);
}

bool Matcher::matches(const QString &name, const QString &relative_path) const
{
    // "Regex web/build" matches that folder but not "web/build/x"; a caller has to stop at a
    // matched folder to cover what lies below.
    return matches_any(m_names, name) || matches_any(m_paths, relative_path);
}

int count_ignored(const QString &root, const QStringList &rules, int limit)
{
    const Matcher matcher(rules);
    int ignored = 0;
    int seen = 0;
    QStringList pending{QString()};
    // The limit bounds the entries looked at, not those ignored; once it is reached, the result is
    // the count so far.
    while (!pending.isEmpty() && seen < limit) {
        const QString dir = pending.takeFirst();
        const QDir folder(dir.isEmpty() ? root : root + QLatin1Char('/') + dir);
        const QFileInfoList entries = folder.entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            // With a limit of 2, the third entry raises seen to 3 and is not tested; the outer
            // loop then ends as well.
            if (++seen > limit)
                break;
            const QString relative =
                dir.isEmpty() ? entry.fileName() : dir + QLatin1Char('/') + entry.fileName();
            // An ignored folder counts as one and is not entered. A symbolic link is tested like
            // any entry but not followed.
            if (matcher.matches(entry.fileName(), relative))
                ++ignored;
            else if (entry.isDir() && !entry.isSymLink())
                pending << relative;
        }
    }
    return ignored;
}

} // namespace QRLSyncIgnores
