#include "DevRequestLog.h"

#include "DevHttpServer.h"

#include <QDateTime>

namespace {
bool is_credential_header(const QByteArray &name)
{
    static const QList<QByteArray> names = {"authorization", "proxy-authorization", "cookie",
                                            "x-admin-token"};
    return names.contains(name.toLower());
}

QJsonArray masked_pairs(const QList<QPair<QString, QString>> &pairs)
{
    QJsonArray out;
    for (const auto &p : pairs)
        out.append(QJsonObject{
            {"name", p.first},
            {"value", DevRequestLog::is_secret_field(p.first) ? DevRequestLog::masked : p.second}});
    return out;
}
} // namespace

bool DevRequestLog::is_secret_field(const QString &name)
{
    const QString n = name.toLower();
    return n.contains(QLatin1String("password")) || n.contains(QLatin1String("secret")) ||
           n.contains(QLatin1String("token"));
}

qint64 DevRequestLog::record(const DevRequest &request, int status)
{
    QJsonObject headers;
    for (const auto &h : request.headers) {
        if (is_credential_header(h.first))
            continue;
        headers.insert(QString::fromLatin1(h.first).toLower(), QString::fromLatin1(h.second));
    }
    QJsonObject entry{
        {"seq", next_seq_},
        {"time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {"method", request.method},
        {"path", request.path},
        {"query", masked_pairs(request.query.queryItems(QUrl::FullyDecoded))},
        {"headers", headers},
        {"form", masked_pairs(request.form)},
        {"body_bytes", request.body.size()},
        {"status", status},
    };
    // The kind of credentials sent, never their value; for HTTP Basic the (public) client id.
    const QByteArray auth = request.header("Authorization").trimmed();
    if (!auth.isEmpty()) {
        const QByteArray scheme = auth.split(' ').value(0);
        entry.insert(QStringLiteral("authorization"), QString::fromLatin1(scheme));
        if (scheme.compare("Basic", Qt::CaseInsensitive) == 0) {
            const QByteArray decoded = QByteArray::fromBase64(auth.mid(scheme.size()).trimmed());
            const qsizetype colon = decoded.indexOf(':');
            if (colon > 0)
                entry.insert(QStringLiteral("basic_user"), QString::fromUtf8(decoded.left(colon)));
        }
    }
    entries_.append(entry);
    if (entries_.size() > capacity)
        entries_.removeFirst();
    return next_seq_++;
}

QJsonArray DevRequestLog::entries(qint64 after) const
{
    QJsonArray out;
    for (const auto &e : entries_)
        if (e.value(QLatin1String("seq")).toInteger() > after)
            out.append(e);
    return out;
}

void DevRequestLog::clear()
{
    entries_.clear();
}
