#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// The copies this computer keeps of its side of a conflict the box won. unison names its
// copies (-copyonconflict) "notes (conflict_on_2027-01-03).txt" or "notes (conflict #1_on_...).txt"
// next to the file: no time, no side, and names a tool in the box would take for sources.
// Right after the run they are renamed "notes.conflict-20270103-142501-local.txt" (when,
// whose, the extension still last) and never synced: they stay on this computer, IGNORE_RULE
// keeps unison away from them.
//
// Where this computer had deleted the file the box changed, unison leaves the box's version
// only under a copy's name ("notes (conflict_on_..._was_deleted).txt"): nothing of this
// computer's is lost there, so the box's file is put back at its path instead.
class QRLConflictCopies
{
public:
    // unison's "-ignore" rule for this computer's copies.
    static inline const QString IGNORE_RULE =
        QStringLiteral("Name *.conflict-????????-??????-local*");

    // The name pattern of unison's copies of a file ("notes.txt" -> "notes (conflict*).txt").
    static QString pattern_for(const QString &file_name);
    // "notes.txt" and a time give "notes.conflict-20270103-142501-local.txt"; the n-th copy of
    // the same second "...-local-n.txt".
    static QString copy_name(const QString &file_name, const QDateTime &when, int n = 1);
    // The file a copy belongs to (".../notes.conflict-...-local.txt" or, from folders synced
    // before, ".../notes (conflict on ...).txt" -> ".../notes.txt"), or none for a name that is
    // no conflict copy.
    static QString original_of(const QString &copy);
    // The copies after a run: those of `previous` that still exist, then unison's new ones next
    // to each conflict of the run (paths relative to the folder), renamed as of `when`;
    // absolute paths, each once. A copy of the box's version of a file deleted here goes back
    // to the file's path and is not listed.
    static QStringList collect(const QString &local_root, const QStringList &previous,
                               const QStringList &conflicts, const QDateTime &when);

    // What the user keeps of a conflict (QRLFileSyncTask::ConflictChoice has the same values).
    enum class Choice {
        KeepLocal, // this computer's: the copy takes the file's place
        KeepBox,   // the box's: the copy goes (it was never synced)
        KeepBoth,  // both: the copy stays here as a file of its own
    };
    // Carries out a choice for one copy; false when it could not (the copy is left as it was).
    static bool apply(const QString &copy, Choice choice);
    // Carries out a choice for those of `copies` that are `listed` conflict copies (others are
    // left alone): the copies still listed after it, and whether every one was handled.
    struct Resolved
    {
        QStringList listed;
        bool all = true;
    };
    static Resolved resolve(const QStringList &listed, const QStringList &copies, Choice choice);
};
