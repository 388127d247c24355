#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The unison paths (-path) of a run over what changed: each changed path once, none below
// another; the folder instead of its children when more than `siblings` of them changed; and
// none at all, a run over everything, when more than `max_paths` are left, when the folder
// itself changed, when a .gitignore changed (the rules change everywhere below it) or when a
// path is not one unison can be given as is (".", "..", an empty or a leading "-" component).
// Paths that `ignored` names (or that lie below one it names) are left out: unison would copy
// a path given to it below an ignored folder. An empty list: nothing to sync.
class QRLSyncPaths
{
public:
    struct Limits
    {
        int siblings = 8;
        int max_paths = 300;
    };
    using Ignored = std::function<bool(const QString &relative_path)>;

    // nullopt: a whole run.
    static std::optional<QStringList> merge(const QStringList &changed, const Ignored &ignored,
                                            const Limits &limits);
    static std::optional<QStringList> merge(const QStringList &changed,
                                            const Ignored &ignored = {});
};
