#pragma once

#include <QString>
#include <QVariant>

class QRLBox;

// Which folder in ~/Quarlo holds which box's files.
//
// A box gets its folder the first time its file sync configuration is made, named after the box
// (folder_name). Names that clean up to the same text ("dev box", "dev_box") would
// share a folder and mix two workspaces, so a box whose name is already taken by another box gets
// "<name>-<box id>" instead. The choice is kept in the preference store under
// QRLPreferences::FileSyncFolders ({"user:<user id>:box:<box id>": folder name}) and never changes
// while the entry exists: a renamed box keeps its folder and the edits in it, and a new box never
// takes over a folder that holds another box's files. Any thread.
namespace QRLFileSyncFolders {

// The folder name (not the path) of the box, chosen and recorded now if it has none. Without a
// store, a user id or a box id nothing can be recorded: the box's own folder name is returned.
QString folder_for(const QVariant &user_id, const QVariant &box_id, const QVariant &box_name);

// The sanitized box name; "box-<id>" when nothing usable is left of it ("", ".", "..").
QString folder_name(const QVariant &name, const QVariant &id);

// ~/Quarlo/<the box's folder> of the signed-in user (folder_for).
QString local_path_of(const QRLBox *box);

// ~/Quarlo, made with its icon when it is missing.
void make_root();

// unison's own folder (~/.unison or $UNISON). unison makes it itself and fails when another
// box's first run made it a moment before; one that exists it just uses.
void make_unison_folder();
// That folder, where unison keeps its records of earlier syncs.
QString unison_folder();

} // namespace QRLFileSyncFolders
