#pragma once

#include "QRLModel.h"

// An SSH public key registered with the user's account.
class QRLPublicKey : public QRLModel
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE set_name NOTIFY name_changed)
    Q_PROPERTY(QString md5_fingerprint READ md5_fingerprint WRITE set_md5_fingerprint NOTIFY
                   md5_fingerprint_changed)

public:
    explicit QRLPublicKey(const QJsonObject &attributes = {});
    ~QRLPublicKey() override;

    QString name() const { return m_name; }
    void set_name(const QString &name);
    // As the service writes it; compared with the local key pair's fingerprint.
    QString md5_fingerprint() const { return m_md5_fingerprint; }
    void set_md5_fingerprint(const QString &md5_fingerprint);

Q_SIGNALS:
    void name_changed();
    void md5_fingerprint_changed();

private:
    QString m_name, m_md5_fingerprint;
};
