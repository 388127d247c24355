#pragma once

#include "DevJsonLog.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

struct DevRequest;

// What the service received, for tests and demos: method, path, query and form fields with
// secret values masked, headers without credentials, the answer's status and the time. Each
// entry is a bounded summary: the path and each of query, form and headers keep at most
// max_text characters, the text cut off with truncation_mark at the end (and "truncated": true
// on the entry). Keeps the newest `capacity` entries, and fewer when they hold more than
// max_total_text characters together.
class DevRequestLog
{
public:
    static constexpr int capacity = 5000;
    static constexpr qsizetype max_text = 4096;
    static constexpr qsizetype max_bytes = 4 * 1024 * 1024;
    static inline const QString masked = QStringLiteral("[FILTERED]");
    static inline const QString truncation_mark = QStringLiteral("...[truncated]");

    // Records the request and returns the entry's sequence number (1, 2, ...).
    qint64 record(const DevRequest &request, int status);
    // Entries with a sequence number above `after`, oldest first.
    QList<DevJsonLog::Entry> snapshot(qint64 after = 0) const { return m_log.snapshot(after); }
    void clear() { m_log.clear(); }
    qsizetype bytes() const { return m_log.bytes(); }

    static bool is_secret_field(const QString &name);
    // The text when it has at most `max` characters, else its first `max` ones and the mark
    // (and *cut set).
    static QString bounded(const QString &text, qsizetype max = max_text, bool *cut = nullptr);

private:
    DevJsonLog m_log{max_bytes, capacity};
};
