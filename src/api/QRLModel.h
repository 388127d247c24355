#pragma once

#include "QRLError.h"

#include <QJsonObject>
#include <QObject>
#include <QVariant>
#include <memory>

class QRLAPI;

// Errors of the models for answers the merge cannot use (a member missing or of the wrong kind).
inline const QString QRLModelErrorDomain = QStringLiteral("QRLModelErrorDomain");
enum QRLModelErrorCode { QRLModelErrorUnexpectedAnswer = 1 };

// Base of every model of the service (box, user, public key): an object with an `id` whose
// observable properties are set by name from JSON. Models are shared (std::shared_ptr), so a
// model that left its collection stays valid for the work that still refers to it; observers that
// get a raw pointer in a change record can take a share with shared_from_this().
class QRLModel : public QObject, public std::enable_shared_from_this<QRLModel>
{
    Q_OBJECT
    Q_PROPERTY(QVariant id READ id WRITE set_id NOTIFY id_changed)
    Q_PROPERTY(QVariant objectId READ object_id NOTIFY id_changed)

public:
    explicit QRLModel(QObject *parent = nullptr);
    ~QRLModel() override;

    // The integer id (qlonglong), or an invalid QVariant when none. Integral JSON numbers are
    // stored as integers, so 7 and 7.0 are the same id.
    QVariant id() const { return m_id; }
    void set_id(const QVariant &id);
    QVariant object_id() const { return m_id; }

    // Sets every property of the model that is named like a key of the dictionary, through its
    // setter, and only then announces each assignment (also of an unchanged value), so that an
    // observer of any property sees the whole update. JSON values become the property's type
    // (QVariant properties: an integer or none); a value of the wrong kind and keys without a
    // writable model property are ignored. The setters of model properties emit nothing but
    // their NOTIFY signal: other signals would be lost while the announcements are held back.
    void update_attributes(const QJsonObject &attributes);
    // Counts update_attributes calls on any model: a collection that merged a list compares it to
    // tell whether anyone (the push channel) changed a model since.
    static quint64 attribute_generation();

    // QRLApp's API facade.
    QRLAPI *api() const;

    // Orders by id.
    bool operator<(const QRLModel &other) const;

    // Ids compare by value (numbers by number, anything else by QVariant equality).
    static bool ids_equal(const QVariant &a, const QVariant &b);
    // Integral numbers become qlonglong; null/undefined become an invalid QVariant.
    static QVariant normalized_id(const QVariant &id);

Q_SIGNALS:
    void id_changed();

protected:
    // Properties a subclass keeps out of update_attributes (its own sub-objects). A property of
    // the class, the same for every instance.
    virtual bool is_shielded_attribute(const QString &name) const;

private:
    QVariant m_id;
};
