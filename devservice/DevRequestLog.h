#pragma once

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
    static constexpr qsizetype max_total_text = 8 * 1024 * 1024;
    static inline const QString masked = QStringLiteral("[FILTERED]");
    static inline const QString truncation_mark = QStringLiteral("...[truncated]");

    // Records the request and returns the entry's sequence number (1, 2, ...).
    qint64 record(const DevRequest &request, int status);
    // Entries with a sequence number above `after`, oldest first.
    QJsonArray entries(qint64 after = 0) const;
    void clear();

    static bool is_secret_field(const QString &name);
    // The text when it has at most `max` characters, else its first `max` ones and the mark
    // (and *cut set).
    static QString bounded(const QString &text, qsizetype max = max_text, bool *cut = nullptr);

private:
    struct Entry
    {
        QJsonObject json;
        qsizetype text_size = 0;
    };
    QList<Entry> entries_;
    qsizetype total_text_ = 0;
    qint64 next_seq_ = 1;
};
