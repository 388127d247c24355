#pragma once

#include <QMetaType>
#include <QString>

// The error object handed to completion handlers and thrown/returned by fallible operations:
// a domain, a code and a user-readable message. Callers tell errors apart by domain and code,
// never by parsing the message.
struct QRLError
{
    QString domain;
    int code = 0;
    QString message;

    bool is(const QString &other_domain, int other_code) const
    {
        return domain == other_domain && code == other_code;
    }
    bool is(const QString &other_domain) const { return domain == other_domain; }
};

// Errors travel in QVariants (observable properties such as a collection's last_fetch_error).
Q_DECLARE_METATYPE(QRLError)
