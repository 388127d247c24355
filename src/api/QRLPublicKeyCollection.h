#pragma once

#include "QRLCollection.h"
#include "QRLPublicKey.h"

// The SSH public keys registered with the user's account (GET /public_keys, member
// "public_keys"), and registration of a new one.
class QRLPublicKeyCollection : public QRLCollection
{
    Q_OBJECT

public:
    // The service refused the key because the account already has it / because it is not a
    // valid SSH public key. Callers tell them apart by domain.
    static inline const QString PublicKeyAlreadyRegisteredError =
        QStringLiteral("PublicKeyAlreadyRegisteredError");
    static inline const QString PublicKeyInvalidError = QStringLiteral("PublicKeyInvalidError");

    explicit QRLPublicKeyCollection(QObject *parent = nullptr);
    ~QRLPublicKeyCollection() override;

    QString resource_path() const override { return QStringLiteral("/public_keys"); }
    QString json_root() const override { return QStringLiteral("public_keys"); }
    Model make_model(const QJsonObject &attributes) const override;

    // POST /public_keys with "public_key[key]" = the key text (any thread; the handler runs on
    // the main thread). 201 with "public_key": the key is appended at once. A 422 whose
    // errors.key lists "already exists" or "is not a valid SSH public key" becomes the matching
    // error. A null key text sends nothing and never calls the handler.
    // (`register` is a C++ keyword, hence the name.)
    void register_key(const QString &public_key, QRLCompletion handler = {});

    // Whether a registered key has this MD5 fingerprint (main thread, like the content).
    bool contains_fingerprint(const QString &md5_fingerprint) const;

    // The error that a refused registration answer stands for (the given error when no rule
    // matches).
    static QRLError registration_error(const QRLError &error,
                                       const std::optional<QRLOAuthResponse> &response);
};
