/*
 * Plain functions of their arguments that turn close codes, waits, signing inputs and settings
 * into values. Nothing is remembered between calls, so the caller keeps the last wait and hands it
 * back in.
 */
#include "QRLPushProtocol.h"

#include <QMessageAuthenticationCode>
#include <QUrlQuery>
#include <algorithm>

namespace QRLPushProtocol {

CloseReaction close_reaction(int close_code)
{
    if (close_code >= 4000 && close_code <= 4099)
        return CloseReaction::stop;
    if (close_code >= 4200 && close_code <= 4299)
        return CloseReaction::reconnect_now;
    return CloseReaction::reconnect_after_backoff;
}

int next_backoff_ms(int previous_ms, int initial_ms, int max_ms)
{
    // With 1000 and 60000 the waits run 1000, 2000, 4000 and so on to 32000, then 60000, because
    // 64000 is over the cap.
    if (previous_ms <= 0)
        return std::min(initial_ms, max_ms);
    // Doubling in 64 bits: a large cap must not overflow into a negative wait.
    return int(std::min<qint64>(qint64(previous_ms) * 2, max_ms));
}

QString signature(const QString &secret, const QString &socket_id, const QString &channel)
{
    const QByteArray text = (socket_id + QLatin1Char(':') + channel).toUtf8();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(text, secret.toUtf8(), QCryptographicHash::Sha256)
            .toHex());
}

QUrl socket_url(const QString &push_host, const QString &key, const QString &version)
{
    QUrl url(push_host);
    QString path = url.path();
    // A path of /base// becomes /base/app/ plus the key, without a doubled slash.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/app/") + key);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("protocol"), QStringLiteral("7"));
    query.addQueryItem(QStringLiteral("client"), QStringLiteral("quarlo-desktop"));
    query.addQueryItem(QStringLiteral("version"),
                       version.isEmpty() ? QStringLiteral("0") : version);
    // Replaces any query that push_host itself carried.
    url.setQuery(query);
    return url;
}

} // namespace QRLPushProtocol
