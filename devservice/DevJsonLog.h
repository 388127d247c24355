#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>

#include <deque>

// A log of JSON objects bounded by bytes: each entry is kept as its compact JSON text, so what
// the log holds is what it costs, and the oldest entries go once the texts exceed max_bytes
// (the newest one always stays) or there are more than max_entries.
//
// A listing is built from a snapshot (shared copies of the texts, cheap to take on the
// service's thread) by splicing the texts together, which needs no parsing and may run on any
// thread.
class DevJsonLog
{
public:
    struct Entry
    {
        qint64 seq = 0;
        QByteArray json;
    };

    DevJsonLog(qsizetype max_bytes, qsizetype max_entries)
        : m_max_bytes(max_bytes), m_max_entries(max_entries)
    {}

    // Adds the entry and returns its sequence number (1, 2, ...; never reused, also not after
    // clear()).
    qint64 append(const QJsonObject &entry);
    // The entries with a sequence number above `after`, oldest first.
    QList<Entry> snapshot(qint64 after = 0) const;
    void clear();

    qsizetype bytes() const { return m_bytes; }
    qsizetype size() const { return qsizetype(m_entries.size()); }
    qint64 next_seq() const { return m_next_seq; }

    // {"<member>":[<entry>,<entry>,...]}
    static QByteArray listing(const char *member, const QList<Entry> &entries);

private:
    qsizetype m_max_bytes;
    qsizetype m_max_entries;
    std::deque<Entry> m_entries;
    qsizetype m_bytes = 0;
    qint64 m_next_seq = 1;
};
