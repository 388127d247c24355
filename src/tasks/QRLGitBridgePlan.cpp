/*
 * Compares the refs of each repository found with those last carried and lists the steps to take;
 * running them and recording new refs is left to the caller.
 */
#include "QRLGitBridgePlan.h"

namespace QRLGitBridgePlan {

QList<Step> plan(const QList<Repository> &repositories, const QHash<QString, Seen> &seen)
{
    QList<Step> steps;
    for (const Repository &repository : repositories) {
        // A path not seen yet gives empty refs, which differ from those of a side with commits.
        const Seen last = seen.value(repository.path);
        const Side &here = repository.here;
        const Side &box = repository.box;
        if (here.exists && !box.exists) {
            if (!here.refs.isEmpty())
                steps.append({repository.path, Action::CreateInBox});
        } else if (box.exists && !here.exists) {
            if (!box.refs.isEmpty())
                steps.append({repository.path, Action::CreateHere});
        } else if (here.exists && box.exists) {
            // Both checks stand alone: if both sides committed, Fetch comes first, then Push.
            if (!box.refs.isEmpty() && box.refs != last.box)
                steps.append({repository.path, Action::Fetch});
            if (!here.refs.isEmpty() && here.refs != last.here)
                steps.append({repository.path, Action::Push});
        }
    }
    return steps;
}

} // namespace QRLGitBridgePlan
