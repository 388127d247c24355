#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// The copies this computer keeps of its side of a conflict the box won. unison names its
// copies "view (conflict_on_2027-01-03).js" or "view (conflict #1_on_...).js": no time, no side,
// and names a tool in the box would take for sources. Right after the run they are renamed
// "view.conflict-20270103-142501-local.js" (when, whose, the extension still last) and are
// never synced: they stay on this computer, the rule below keeps unison away from them.
//
// Where this computer had deleted the file the box changed, unison leaves the box's version
// only under a copy's name ("view (conflict_on_..._was_deleted).js"): nothing of this
// computer's is lost there, so the box's file is put back at its path instead.
namespace QRLConflictCopies {

// unison's "-ignore" rule for the copies.
inline const QString IGNORE_RULE = QStringLiteral("Name *.conflict-????????-??????-local*");

// "view.js" and a time give "view.conflict-20270103-142501-local.js".
QString copy_name(const QString &file_name, const QDateTime &when);
// The file a copy belongs to (same folder), from either naming; empty for another name.
QString original_of(const QString &copy);

// After a run: unison's copies of the conflict at `relative` (below `root`) renamed into this
// computer's copies (absolute paths returned), or the box's file put back at its path.
QStringList adopt(const QString &root, const QString &relative, const QDateTime &when);

} // namespace QRLConflictCopies
