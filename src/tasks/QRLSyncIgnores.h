#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// What file sync leaves alone: the user's ignore list of a box and the patterns of the folder's
// .gitignore files, as unison "-ignore" rules. An ignored path is neither copied nor deleted on
// either side (unison does not look at it, nor below it).
//
// A pattern is written as in .gitignore: "name" or "*.ext" is ignored wherever it is, a pattern
// with a slash is taken from the folder's top ("build/out", "/dist"), a trailing slash is
// dropped. Negations ("!keep.log") and "**" in the middle of a pattern have no unison form: they
// are left out and named (untranslated), so that the user knows they are not honoured.
namespace QRLSyncIgnores {

// The list a box starts with: dependency and build folders, caches, editor and system leftovers.
const QStringList &defaults();

struct Rules
{
    QStringList rules;        // unison path specifications ("Name node_modules", ...)
    QStringList untranslated; // the patterns left out, as written (with their file for .gitignore)
};

// The rules of one list of patterns, found in the .gitignore of `dir` (relative to the synced
// folder, "" for its top; the user's list counts as the top's).
Rules translate(const QStringList &patterns, const QString &dir = QString());

// The rules of every .gitignore below root (its top and the folders below, not those of folders
// already ignored by `rules`' names, at most 2,000 folders deep in all).
Rules from_gitignore_files(const QString &root, const QStringList &ignored_names);

// The rules of a box's list and of the .gitignore files below root together.
Rules for_folder(const QString &root, const QStringList &patterns);

// The rules ("Name <glob>", "Name {a,b}", "Regex <path>") compiled once, each kind as one
// alternation, so that an entry costs one match however many rules the folder's .gitignore
// files make (hundreds in a large tree). Other kinds of rule are not matched.
class Matcher
{
public:
    Matcher() = default;
    explicit Matcher(const QStringList &rules);
    // Whether a rule names this entry itself (its name, or its path relative to the folder),
    // not a folder above it.
    bool matches(const QString &name, const QString &relative_path) const;

private:
    QList<QRegularExpression> m_names;
    QList<QRegularExpression> m_paths;
};

// How many entries below root the rules ("Name <glob>", "Name {a,b}", "Regex <path>") leave
// alone: an ignored folder counts once, what it holds not at all. At most `limit` entries are
// looked at.
int count_ignored(const QString &root, const QStringList &rules, int limit = 20000);

} // namespace QRLSyncIgnores
