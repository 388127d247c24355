/*
 * Holds the account's SSH keys as QRLPublicKey models, looks them up by fingerprint and registers
 * new ones. register_key posts the key text and turns the answer into one of three outcomes: a
 * refusal made specific by registration_error, an unusable answer, or a success that may add the
 * new key to the content. The handler may be empty and is called after the collection has been
 * updated.
 */
#include "QRLPublicKeyCollection.h"

#include "QRLLog.h"

#include <QJsonArray>
#include <QPointer>

#include <algorithm>

QRLPublicKeyCollection::QRLPublicKeyCollection(QObject *parent) : QRLCollection(parent) {}

QRLPublicKeyCollection::~QRLPublicKeyCollection() = default;

QRLCollection::Model QRLPublicKeyCollection::make_model(const QJsonObject &attributes) const
{
    return std::make_shared<QRLPublicKey>(attributes);
}

bool QRLPublicKeyCollection::contains_fingerprint(const QString &md5_fingerprint) const
{
    // The texts are compared exactly as the service wrote them. A model without a fingerprint
    // holds a null QString, which equals an empty one, so callers must rule out an empty argument
    // first.
    return std::any_of(content().cbegin(), content().cend(), [&](const Model &model) {
        const auto *key = qobject_cast<const QRLPublicKey *>(model.get());
        return key && key->md5_fingerprint() == md5_fingerprint;
    });
}

QRLError QRLPublicKeyCollection::registration_error(const QRLError &error,
                                                    const std::optional<QRLOAuthResponse> &response)
{
    if (!response || response->status_code() != 422)
        return error;
    const QJsonValue key_errors = response->json()
                                      .toObject()
                                      .value(QStringLiteral("errors"))
                                      .toObject()
                                      .value(QStringLiteral("key"));
    // A missing member or one of another type gives an empty array here, and the original error is
    // returned. The match is on whole entries: ["already exists"] matches, ["key already exists"]
    // does not.
    const QJsonArray messages = key_errors.toArray();
    if (messages.contains(QStringLiteral("already exists")))
        return QRLError{PublicKeyAlreadyRegisteredError, 0,
                        tr("The public key is already registered with the account.")};
    if (messages.contains(QStringLiteral("is not a valid SSH public key")))
        return QRLError{PublicKeyInvalidError, 0,
                        tr("The public key is not a valid SSH public key.")};
    return error;
}

void QRLPublicKeyCollection::register_key(const QString &public_key, QRLCompletion handler)
{
    if (public_key.isNull())
        return;
    QRLAPI *facade = api();
    if (!facade)
        return;
    QRLRequestOptions options;
    options.params = {{QStringLiteral("public_key[key]"), public_key}};
    // The collection may be deleted before the answer arrives; the handler is then still called,
    // and only the adding is skipped.
    QPointer<QRLPublicKeyCollection> self(this);
    facade->request(
        QStringLiteral("post"), resource_path(), options,
        [self, handler](const std::optional<QRLError> &error,
                        const std::optional<QRLOAuthResponse> &response) {
            if (error) {
                if (handler)
                    handler(registration_error(*error, response), response);
                return;
            }
            const QJsonValue key =
                response ? response->json().toObject().value(QStringLiteral("public_key"))
                         : QJsonValue();
            // Registered means the service shows the key it stored; any other
            // answer leaves the key unregistered as far as anyone can tell.
            if (!key.isObject()) {
                const QRLError unusable{QRLModelErrorDomain, QRLModelErrorUnexpectedAnswer,
                                        tr("The service did not confirm the registration: "
                                           "its answer has no \"public_key\".")};
                qrl_log(QStringLiteral("unusable answer: ") + unusable.message);
                if (handler)
                    handler(unusable, response);
                return;
            }
            // `key` can be an object only when there is a response, so `response` needs no check
            // here. An answer with another status, such as 200, reaches the handler as a success
            // but adds nothing.
            if (self && response->status_code() == 201) {
                auto created = std::make_shared<QRLPublicKey>();
                created->update_attributes(key.toObject());
                self->add_object(created);
            }
            if (handler)
                handler(std::nullopt, response);
        });
}
