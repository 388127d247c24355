#include "QRLOAuthResponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QRLOAuthResponse::QRLOAuthResponse(qint64 status_code, const QByteArray &data)
    : m_status_code(status_code), m_json(parse_json(data))
{}

QJsonValue QRLOAuthResponse::parse_json(const QByteArray &data)
{
    if (data.trimmed().isEmpty())
        return QJsonValue::Null;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error == QJsonParseError::NoError) {
        if (document.isObject())
            return document.object();
        if (document.isArray())
            return document.array();
    }
    // QJsonDocument only takes objects and arrays at the top; a bare string, number or boolean
    // is read as the single element of an array.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + data + "]", &error);
    if (error.error != QJsonParseError::NoError || !wrapped.isArray() ||
        wrapped.array().size() != 1)
        return QJsonValue::Null;
    return wrapped.array().first();
}
