#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// unison's "-ignore" path specifications, compiled once, answering for a path what unison would:
//   - "Name <glob>": the path's last component matches the glob. "*", "?" and "[...]" never
//     match a "." that begins the name (unison leaves ".x~" to "Name *~"); "{a,b}" is one of
//     the alternatives.
//   - "Regex <re>": the whole path matches.
//   - "Path <glob>": the whole path matches the glob (its components as with Name).
//   - "BelowPath <glob>": the path or one of its parents matches it.
// Also unison's own temporary files (".unison.*.unison.tmp"), which it never synchronises.
//
// A path is relative to the synced folder, '/'-separated. Whether a parent is ignored is the
// caller's to ask (unison looks at nothing below an ignored folder).
class QRLIgnoreMatcher
{
public:
    explicit QRLIgnoreMatcher(const QStringList &rules = {});

    bool ignores(const QString &path) const;

    // The regular expression of a unison glob (Name, Path).
    static QString glob_regex(const QString &glob);

private:
    QList<QRegularExpression> m_names; // against the last component
    QList<QRegularExpression> m_paths; // against the whole path
    QList<QRegularExpression> m_below; // against the path and each of its parents
};
