/*
 * Serialized entries sit in a deque in ascending sequence order, so snapshot() can find its start
 * by binary search and listing() only has to join texts.
 */
#include "DevJsonLog.h"

#include <QJsonDocument>

#include <algorithm>

qint64 DevJsonLog::append(const QJsonObject &entry)
{
    const qint64 seq = m_next_seq++;
    m_entries.push_back({seq, QJsonDocument(entry).toJson(QJsonDocument::Compact)});
    m_bytes += m_entries.back().json.size();
    // With max_bytes 100 and texts of 60 and 30 bytes, adding 40 makes 130, so the 60 goes and 70
    // remain.
    while (m_entries.size() > 1 &&
           (m_bytes > m_max_bytes || qsizetype(m_entries.size()) > m_max_entries)) {
        m_bytes -= m_entries.front().json.size();
        m_entries.pop_front();
    }
    return seq;
}

QList<DevJsonLog::Entry> DevJsonLog::snapshot(qint64 after) const
{
    const auto first = std::upper_bound(m_entries.begin(), m_entries.end(), after,
                                        [](qint64 seq, const Entry &e) { return seq < e.seq; });
    return QList<Entry>(first, m_entries.end());
}

void DevJsonLog::clear()
{
    m_entries.clear();
    m_bytes = 0;
}

QByteArray DevJsonLog::listing(const char *member, const QList<Entry> &entries)
{
    // Room for the punctuation and a short member name; a longer name only makes the buffer grow.
    qsizetype size = 16;
    for (const Entry &e : entries)
        size += e.json.size() + 1;
    QByteArray out;
    out.reserve(size);
    out += "{\"";
    out += member;
    out += "\":[";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i > 0)
            out += ',';
        out += entries.at(i).json;
    }
    out += "]}";
    return out;
}
