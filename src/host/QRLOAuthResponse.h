#pragma once

#include <QByteArray>
#include <QJsonValue>

// One answer of the service: the HTTP status (0 when no answer arrived) and the body parsed as
// JSON. A body that is missing or not valid JSON leaves `json` null; that is not an error.
class QRLOAuthResponse
{
public:
    QRLOAuthResponse() = default;
    QRLOAuthResponse(qint64 status_code, const QByteArray &data);

    qint64 status_code() const { return m_status_code; }
    // Object, array, string, number or boolean; QJsonValue::Null when there is none.
    const QJsonValue &json() const { return m_json; }
    bool has_json() const { return !m_json.isNull() && !m_json.isUndefined(); }

    // Parses any JSON text, top-level scalars included; Null when it is not valid JSON.
    static QJsonValue parse_json(const QByteArray &data);

private:
    qint64 m_status_code = 0;
    QJsonValue m_json = QJsonValue::Null;
};
