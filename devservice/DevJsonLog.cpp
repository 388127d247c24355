#include "DevJsonLog.h"

#include <QJsonDocument>

#include <algorithm>

qint64 DevJsonLog::append(const QJsonObject &entry)
{
    const qint64 seq = next_seq_++;
    entries_.push_back({seq, QJsonDocument(entry).toJson(QJsonDocument::Compact)});
    bytes_ += entries_.back().json.size();
    while (entries_.size() > 1 &&
           (bytes_ > max_bytes_ || qsizetype(entries_.size()) > max_entries_)) {
        bytes_ -= entries_.front().json.size();
        entries_.pop_front();
    }
    return seq;
}

QList<DevJsonLog::Entry> DevJsonLog::snapshot(qint64 after) const
{
    const auto first = std::upper_bound(entries_.begin(), entries_.end(), after,
                                        [](qint64 seq, const Entry &e) { return seq < e.seq; });
    return QList<Entry>(first, entries_.end());
}

void DevJsonLog::clear()
{
    entries_.clear();
    bytes_ = 0;
}

QByteArray DevJsonLog::listing(const char *member, const QList<Entry> &entries)
{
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
