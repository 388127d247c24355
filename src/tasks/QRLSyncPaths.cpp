#include "QRLSyncPaths.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace {

QString parent_of(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

// Whether a path, or a folder above it, is in `set`.
bool covered(const QSet<QString> &set, const QString &path)
{
    for (QString above = parent_of(path); !above.isEmpty(); above = parent_of(above)) {
        if (set.contains(above))
            return true;
    }
    return false;
}

// The path with doubled and outer slashes and a leading "./" gone; none when it cannot be
// handed to unison as it is.
std::optional<QString> normalized(const QString &raw)
{
    QStringList parts;
    for (const QString &part : raw.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".") && parts.isEmpty() && raw.startsWith(QLatin1String("./")))
            continue;
        if (part == QLatin1String(".") || part == QLatin1String("..") ||
            part.startsWith(QLatin1Char('-')))
            return std::nullopt;
        parts << part;
    }
    if (parts.isEmpty())
        return std::nullopt; // the folder itself
    return parts.join(QLatin1Char('/'));
}

} // namespace

std::optional<QStringList> QRLSyncPaths::merge(const QStringList &changed, const Ignored &ignored)
{
    return merge(changed, ignored, Limits());
}

std::optional<QStringList> QRLSyncPaths::merge(const QStringList &changed, const Ignored &ignored,
                                               const Limits &limits)
{
    QSet<QString> paths;
    for (const QString &raw : changed) {
        const std::optional<QString> path = normalized(raw);
        if (!path)
            return std::nullopt;
        bool left_out = false;
        if (ignored) {
            // unison honours its rules for a path it is given, not for the folders above it.
            for (QString at = *path; !at.isEmpty() && !left_out; at = parent_of(at))
                left_out = ignored(at);
        }
        if (left_out)
            continue;
        if (path->section(QLatin1Char('/'), -1) == QLatin1String(".gitignore"))
            return std::nullopt;
        paths.insert(*path);
    }
    // Fold siblings into their folder, deepest first, until nothing changes: a folder made
    // from its children may itself be one of many.
    for (bool folded = true; folded;) {
        folded = false;
        QSet<QString> kept;
        for (const QString &path : std::as_const(paths)) {
            if (!covered(paths, path))
                kept.insert(path);
        }
        paths = kept;
        QHash<QString, int> children;
        for (const QString &path : std::as_const(paths))
            ++children[parent_of(path)];
        for (auto it = children.cbegin(); it != children.cend(); ++it) {
            if (it.value() <= limits.siblings)
                continue;
            if (it.key().isEmpty())
                return std::nullopt; // many entries at the top: the whole folder
            paths.insert(it.key());
            folded = true;
        }
    }
    if (paths.size() > limits.max_paths)
        return std::nullopt;
    QStringList result(paths.cbegin(), paths.cend());
    std::sort(result.begin(), result.end());
    return result;
}
