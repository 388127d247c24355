#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

// What a run has to look at: the whole folder, or the paths (relative to the folder,
// '/'-separated) that the watchers saw change. Changes gather in one until a run takes them;
// past MAX_PATHS distinct paths only "everything" is kept, so a burst costs no more memory
// than that.
class QRLSyncScope
{
public:
    static constexpr qsizetype MAX_PATHS = 5000;

    static QRLSyncScope everything()
    {
        QRLSyncScope scope;
        scope.add_whole();
        return scope;
    }

    void add_whole()
    {
        m_whole = true;
        m_paths.clear();
    }
    void add(const QString &path)
    {
        if (m_whole)
            return;
        m_paths.insert(path);
        if (m_paths.size() > MAX_PATHS)
            add_whole();
    }
    void add(const QStringList &paths)
    {
        for (const QString &path : paths)
            add(path);
    }
    void add(const QRLSyncScope &other)
    {
        if (other.m_whole)
            add_whole();
        else
            add(other.paths());
    }

    bool whole() const { return m_whole; }
    bool empty() const { return !m_whole && m_paths.isEmpty(); }
    QStringList paths() const { return QStringList(m_paths.cbegin(), m_paths.cend()); }
    // What was gathered, leaving nothing.
    QRLSyncScope take() { return std::exchange(*this, QRLSyncScope()); }

private:
    bool m_whole = false;
    QSet<QString> m_paths;
};
