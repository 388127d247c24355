#include "QRLModel.h"

#include "QRLApp.h"

#include <QHash>
#include <QJsonValue>
#include <QMetaProperty>
#include <QMutex>
#include <cmath>
#include <optional>

namespace {

bool is_number(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// JSON value to a value of the property's type. Null becomes the type's empty value (a null
// string, an invalid QVariant); a value that does not fit the type (an object for a text) is none.
std::optional<QVariant> value_for(const QMetaProperty &property, const QJsonValue &json)
{
    const QMetaType type = property.metaType();
    if (type.id() == QMetaType::QVariant)
        return QRLModel::normalized_id(json.toVariant());
    if (json.isNull() || json.isUndefined())
        return QVariant(type);
    if (json.isObject() || json.isArray())
        return std::nullopt;
    QVariant value = json.toVariant();
    if (!value.convert(type))
        return std::nullopt;
    return value;
}

// Index of the writable model property named `key`, or -1 (Qt's own properties do not count).
int writable_property(const QMetaObject *meta, const QString &key)
{
    static QMutex mutex;
    static QHash<const QMetaObject *, QHash<QString, int>> cache;
    QMutexLocker lock(&mutex);
    QHash<QString, int> &by_name = cache[meta];
    const auto found = by_name.constFind(key);
    if (found != by_name.constEnd())
        return *found;
    int index = meta->indexOfProperty(key.toUtf8().constData());
    if (index < QRLModel::staticMetaObject.propertyOffset() || !meta->property(index).isWritable())
        index = -1;
    by_name.insert(key, index);
    return index;
}

} // namespace

QRLModel::QRLModel(QObject *parent) : QObject(parent) {}

QRLModel::~QRLModel() = default;

void QRLModel::set_id(const QVariant &id)
{
    m_id = normalized_id(id);
    Q_EMIT id_changed();
}

QVariant QRLModel::normalized_id(const QVariant &id)
{
    if (!id.isValid() || id.isNull())
        return QVariant();
    if (id.metaType().id() == QMetaType::Double || id.metaType().id() == QMetaType::Float) {
        const double number = id.toDouble();
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15)
            return QVariant(qlonglong(number));
        return id;
    }
    if (is_number(id))
        return QVariant(id.toLongLong());
    return id;
}

bool QRLModel::ids_equal(const QVariant &a, const QVariant &b)
{
    if (is_number(a) && is_number(b))
        return a.toDouble() == b.toDouble();
    if (!a.isValid() || !b.isValid())
        return a.isValid() == b.isValid();
    return a == b;
}

bool QRLModel::is_shielded_attribute(const QString &) const
{
    return false;
}

void QRLModel::update_attributes(const QJsonObject &attributes)
{
    const QMetaObject *meta = metaObject();
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        const int index = writable_property(meta, it.key());
        if (index < 0 || is_shielded_attribute(it.key()))
            continue;
        const QMetaProperty property = meta->property(index);
        if (const std::optional<QVariant> value = value_for(property, it.value()))
            property.write(this, *value);
    }
}

QRLAPI *QRLModel::api() const
{
    QRLAppInterface *app = QRLApp();
    return app ? app->api() : nullptr;
}

bool QRLModel::operator<(const QRLModel &other) const
{
    if (is_number(m_id) && is_number(other.m_id))
        return m_id.toDouble() < other.m_id.toDouble();
    return QVariant::compare(m_id, other.m_id) == QPartialOrdering::Less;
}
