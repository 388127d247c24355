#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

struct DevRequest;

// What the service received, for tests and demos: method, path, query and form fields with
// secret values masked, headers without credentials, the answer's status and the time. Keeps the
// newest `capacity` entries.
class DevRequestLog
{
public:
    static constexpr int capacity = 5000;
    static inline const QString masked = QStringLiteral("[FILTERED]");

    // Records the request and returns the entry's sequence number (1, 2, ...).
    qint64 record(const DevRequest &request, int status);
    // Entries with a sequence number above `after`, oldest first.
    QJsonArray entries(qint64 after = 0) const;
    void clear();

    static bool is_secret_field(const QString &name);

private:
    QList<QJsonObject> entries_;
    qint64 next_seq_ = 1;
};
