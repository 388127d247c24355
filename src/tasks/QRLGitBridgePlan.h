#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// What the git bridge of a box does with each repository of the synced folder, decided from what
// each side holds: no process, disk or clock.
//
// Each side keeps a repository of its own (.git is never synced as files), so no ref, index,
// stash or config of one side is ever written by the other. Commits travel through git itself,
// into the other side's remote-tracking names only: the box's branches appear here as
// box/<branch>, this computer's in the box as local/<branch>. A side without a repository gets
// one with the other's history, its branches and HEAD as the other's, its index made from HEAD
// (the working tree is the synced files).
namespace QRLGitBridgePlan {

// One side's repository at a path of the folder.
struct Side
{
    bool exists = false;
    QString head;    // the branch HEAD names ("refs/heads/main"); empty when detached
    QByteArray refs; // "<object> <ref>" lines of refs/heads: empty while it has no commit
};

struct Repository
{
    QString path; // relative to the synced folder: "." for the top, "proj", "libs/x"
    Side here;
    Side box;
};

enum class Action {
    CreateInBox, // the box gets a repository with this computer's history
    CreateHere,  // this computer gets one with the box's history
    Fetch,       // the box's branches, as box/<branch> here
    Push,        // this computer's branches, as local/<branch> in the box
};

struct Step
{
    QString path;
    Action action;
    bool operator==(const Step &other) const = default;
};

// The refs each side had at the last pass that carried them, by path.
struct Seen
{
    QByteArray here;
    QByteArray box;
};

// The steps, in order, for the repositories found. A side whose refs are as they were last
// carried is not fetched from or pushed again; a repository without commits is made on the
// other side only once it has one (there would be nothing to show).
QList<Step> plan(const QList<Repository> &repositories, const QHash<QString, Seen> &seen);

} // namespace QRLGitBridgePlan
