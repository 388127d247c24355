#pragma once

#include <QString>

// Checks of the synced folder's path itself. A folder that is a symbolic link, or one below a
// link (~/Quarlo made a link), would have unison upload the link target's files and write the
// box's into it: such a folder is not synced. Any thread.
namespace QRLFileSyncRoot {

// The first entry of `path` below `base` (base itself not included) that is a symbolic link,
// or empty when there is none. `path` is `base` followed by "/" and its relative part.
QString symbolic_link_in(const QString &base, const QString &path);

} // namespace QRLFileSyncRoot
