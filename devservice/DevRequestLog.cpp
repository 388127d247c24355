/*
 * Turns a request and its response status into one JSON entry of limited size. record() leaves out
 * the credential headers, then runs headers, query and form through bounded_pairs(), which masks
 * values by field name and stops when its character budget is spent. Cuts in those lists or in the
 * path set a single "truncated" mark. The finished entry goes to m_log, whose sequence number is
 * returned.
 */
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

// Name/value pairs within a budget of characters; *complete is cleared when some were cut.
QJsonArray bounded_pairs(const QList<QPair<QString, QString>> &pairs, bool *complete)
{
    constexpr qsizetype pair_cost = 16; // what a pair costs besides its text
    QJsonArray out;
    // Each call has its own budget, so headers, query and form cannot crowd each other out.
    qsizetype budget = DevRequestLog::max_text;
    for (const auto &p : pairs) {
        if (budget < pair_cost) {
            *complete = false;
            break;
        }
        budget -= pair_cost;
        const QString &value =
            DevRequestLog::is_secret_field(p.first) ? DevRequestLog::masked : p.second;
        bool cut = false;
        const QString bounded_name = DevRequestLog::bounded(p.first, budget, &cut);
        // The name is paid for first and the value gets the rest; qMin keeps the budget from going
        // negative. With 20 left, the pair costs 16, a 10-character name keeps 4, and a non-empty
        // value shrinks to the mark.
        budget -= qMin(p.first.size(), budget);
        const QString bounded_value = DevRequestLog::bounded(value, budget, &cut);
        budget -= qMin(value.size(), budget);
        if (cut)
            *complete = false;
        out.append(QJsonObject{{"name", bounded_name}, {"value", bounded_value}});
    }
    return out;
}

} // namespace

// Matches anywhere in the name and in any case, so Client_Secret is masked, and token_type as
// well.
bool DevRequestLog::is_secret_field(const QString &name)
{
    const QString n = name.toLower();
    return n.contains(QLatin1String("password")) || n.contains(QLatin1String("secret")) ||
           n.contains(QLatin1String("token"));
}

// The mark is added on top of max, so a cut text can be longer than max.
QString DevRequestLog::bounded(const QString &text, qsizetype max, bool *cut)
{
    if (text.size() <= max)
        return text;
    if (cut)
        *cut = true;
    qsizetype keep = max;
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep; // never half a character
    return text.left(keep) + truncation_mark;
}

qint64 DevRequestLog::record(const DevRequest &request, int status)
{
    bool complete = true;
    bool cut_path = false;
    QList<QPair<QString, QString>> header_pairs;
    for (const auto &h : request.headers) {
        if (!is_credential_header(h.first))
            header_pairs.append(
                {QString::fromLatin1(h.first).toLower(), QString::fromLatin1(h.second)});
    }
    QJsonObject headers;
    for (const auto &v : bounded_pairs(header_pairs, &complete)) {
        const QJsonObject pair = v.toObject();
        // An object holds one value per key, so of a repeated header the last one stays.
        headers.insert(pair.value(QLatin1String("name")).toString(),
                       pair.value(QLatin1String("value")));
    }
    const QString path = bounded(request.path, max_text, &cut_path);
    // seq is read ahead of the append and matches the number append() gives out, provided nothing
    // else is added in between.
    QJsonObject entry{
        {"seq", m_log.next_seq()},
        {"time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {"method", bounded(request.method, 32)},
        {"path", path},
        {"query", bounded_pairs(request.query.queryItems(QUrl::FullyDecoded), &complete)},
        {"headers", headers},
        {"form", bounded_pairs(request.form, &complete)},
        {"body_bytes", request.body.size()},
        {"status", status},
    };
    if (!complete || cut_path)
        entry.insert(QStringLiteral("truncated"), true);
    // The kind of credentials sent, never their value; for HTTP Basic the (public) client id.
    const QByteArray auth = request.header("Authorization").trimmed();
    if (!auth.isEmpty()) {
        const QByteArray scheme = auth.split(' ').value(0).left(32);
        entry.insert(QStringLiteral("authorization"), QString::fromLatin1(scheme));
        if (scheme.compare("Basic", Qt::CaseInsensitive) == 0) {
            const QByteArray decoded = QByteArray::fromBase64(auth.mid(scheme.size()).trimmed());
            const qsizetype colon = decoded.indexOf(':');
            // Without a colon, or with nothing before it, no user is logged.
            if (colon > 0)
                entry.insert(QStringLiteral("basic_user"),
                             bounded(QString::fromUtf8(decoded.left(colon)), 256));
        }
    }
    return m_log.append(entry);
}
