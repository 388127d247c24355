/*
 * Each setter stores the value and emits its NOTIFY signal, also for an unchanged value; the
 * constructor fills them through update_attributes.
 */
#include "QRLPublicKey.h"

QRLPublicKey::QRLPublicKey(const QJsonObject &attributes)
{
    update_attributes(attributes);
}

QRLPublicKey::~QRLPublicKey() = default;

void QRLPublicKey::set_name(const QString &name)
{
    m_name = name;
    Q_EMIT name_changed();
}

void QRLPublicKey::set_md5_fingerprint(const QString &md5_fingerprint)
{
    m_md5_fingerprint = md5_fingerprint;
    Q_EMIT md5_fingerprint_changed();
}
