#pragma once

#include <QString>
#include <QStringList>

// The copies unison makes of this computer's side of a conflict the box won (-copyonconflict):
// "<name> (conflict...)<suffix>" next to the file, "notes (conflict_on_2027-01-03).txt" or
// "notes (conflict #1_on_...).txt".
class QRLConflictCopies
{
public:
    // The name pattern of the copies of a file ("notes.txt" -> "notes (conflict*).txt").
    static QString pattern_for(const QString &file_name);
    // The file a copy belongs to (".../notes (conflict on ...).txt" -> ".../notes.txt"), or none
    // for a name that is no conflict copy.
    static QString original_of(const QString &copy);
    // The copies after a run: those of `previous` that still exist, then the new ones found next
    // to each conflict of the run (paths relative to the folder); absolute paths, each once.
    static QStringList collect(const QString &local_root, const QStringList &previous,
                               const QStringList &conflicts);

    // What the user keeps of a conflict (QRLFileSyncTask::ConflictChoice has the same values).
    enum class Choice {
        KeepLocal, // this computer's: the copy takes the file's place
        KeepBox,   // the box's: the copy goes
        KeepBoth,  // both: the copy stays as a file of its own
    };
    // Carries out a choice for one copy; false when it could not (the copy is left as it was).
    static bool apply(const QString &copy, Choice choice);
};
