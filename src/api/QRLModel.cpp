#include "QRLModel.h"

#include "QRLApp.h"

#include <QJsonValue>
#include <QMetaProperty>
#include <QMutex>
#include <QVarLengthArray>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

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
// string, an invalid QVariant); a value that does not fit the type (an object for a text, a text
// for an integer) gives nothing, and the property is left as it is.
std::optional<QVariant> value_for(const QMetaProperty &property, const QJsonValue &json)
{
    const QMetaType type = property.metaType();
    if (json.isNull() || json.isUndefined())
        return QVariant(type.id() == QMetaType::QVariant ? QMetaType() : type);
    if (type.id() == QMetaType::QVariant) {
        // The QVariant properties of the models (id, port) hold an integer or none.
        if (!json.isDouble())
            return std::nullopt;
        QVariant number = QRLModel::normalized_id(json.toVariant());
        if (number.metaType().id() != QMetaType::LongLong)
            return std::nullopt;
        return number;
    }
    if (json.isObject() || json.isArray())
        return std::nullopt;
    if (type.id() == QMetaType::QString && json.isString())
        return QVariant(json.toString());
    QVariant value = json.toVariant();
    if (!value.convert(type))
        return std::nullopt;
    return value;
}

// The writable properties of a model class that update_attributes may set (Qt's own properties
// and the class's shielded ones do not count), built once per class. Looking the JSON keys up by
// property name avoids building a string per JSON key.
struct WritableProperty
{
    QLatin1StringView name; // the meta-object's own, static text
    QMetaProperty property;
    bool is_text;
    // The NOTIFY signal as the class that declares it numbers it, for emitting it directly;
    // notify_class is null when the property has none. Qt allows it one argument, the value.
    const QMetaObject *notify_class;
    int notify_index;
    bool notify_with_value;
};
using WritableProperties = std::vector<WritableProperty>;

const WritableProperties &
writable_properties(const QRLModel *model, const std::function<bool(const QString &)> &is_shielded)
{
    const QMetaObject *meta = model->metaObject();
    // The last class asked for on this thread, without taking the lock.
    thread_local const QMetaObject *last_meta = nullptr;
    thread_local const WritableProperties *last_table = nullptr;
    if (meta == last_meta)
        return *last_table;

    static QMutex mutex;
    static std::unordered_map<const QMetaObject *, std::unique_ptr<WritableProperties>> cache;
    QMutexLocker lock(&mutex);
    std::unique_ptr<WritableProperties> &entry = cache[meta];
    if (!entry) {
        entry = std::make_unique<WritableProperties>();
        for (int i = QRLModel::staticMetaObject.propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            const QLatin1StringView name(property.name());
            if (!property.isWritable() || is_shielded(QString(name)))
                continue;
            const QMetaMethod notify = property.notifySignal();
            const QMetaObject *notify_class =
                notify.isValid() ? notify.enclosingMetaObject() : nullptr;
            entry->push_back(
                {name, property, property.metaType().id() == QMetaType::QString, notify_class,
                 notify_class ? notify.methodIndex() - notify_class->methodOffset() : -1,
                 notify.parameterCount() > 0});
        }
    }
    last_meta = meta;
    last_table = entry.get();
    return *entry;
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

namespace {

bool is_integer(const QVariant &value)
{
    return value.metaType().id() == QMetaType::LongLong;
}

} // namespace

bool QRLModel::ids_equal(const QVariant &a, const QVariant &b)
{
    if (is_number(a) && is_number(b)) {
        // Ids are 64-bit integers: compared as doubles, ids from 2^53 up would alias.
        const QVariant x = normalized_id(a), y = normalized_id(b);
        if (is_integer(x) && is_integer(y))
            return x.toLongLong() == y.toLongLong();
        return x.toDouble() == y.toDouble();
    }
    if (!a.isValid() || !b.isValid())
        return a.isValid() == b.isValid();
    return a == b;
}

bool QRLModel::is_shielded_attribute(const QString &) const
{
    return false;
}

namespace {
std::atomic<quint64> s_attribute_generation{0};
} // namespace

quint64 QRLModel::attribute_generation()
{
    return s_attribute_generation.load(std::memory_order_relaxed);
}

void QRLModel::update_attributes(const QJsonObject &attributes)
{
    if (attributes.isEmpty())
        return;
    s_attribute_generation.fetch_add(1, std::memory_order_relaxed);
    const auto is_shielded = [this](const QString &name) { return is_shielded_attribute(name); };
    const WritableProperties &properties = writable_properties(this, is_shielded);
    // Every attribute is set first, with the setters' NOTIFY signals held back, and announced
    // after: an observer of any property (a tunnel watching `state`) then sees the whole update
    // (the new host and port), whatever the order of the properties.
    QVarLengthArray<const WritableProperty *, 16> written;
    const bool was_blocked = blockSignals(true);
    for (const WritableProperty &writable : properties) {
        const QJsonValue json = attributes.value(writable.name);
        if (json.isUndefined())
            continue;
        // Texts, the common case, go to the setter without a QVariant in between.
        if (writable.is_text && json.isString()) {
            QString text = json.toString();
            int status = -1;
            int flags = 0;
            void *argv[] = {&text, nullptr, &status, &flags};
            QMetaObject::metacall(this, QMetaObject::WriteProperty,
                                  writable.property.propertyIndex(), argv);
        } else if (const std::optional<QVariant> value = value_for(writable.property, json)) {
            writable.property.write(this, *value);
        } else {
            continue;
        }
        if (writable.notify_class)
            written.append(&writable);
    }
    blockSignals(was_blocked);
    if (was_blocked)
        return;
    for (const WritableProperty *writable : written) {
        if (!writable->notify_with_value) {
            QMetaObject::activate(this, writable->notify_class, writable->notify_index, nullptr);
            continue;
        }
        QVariant value = writable->property.read(this);
        void *argv[] = {nullptr, value.data()};
        QMetaObject::activate(this, writable->notify_class, writable->notify_index, argv);
    }
}

QRLAPI *QRLModel::api() const
{
    QRLAppInterface *app = qrl_app();
    return app ? app->api() : nullptr;
}

bool QRLModel::operator<(const QRLModel &other) const
{
    if (is_integer(m_id) && is_integer(other.m_id))
        return m_id.toLongLong() < other.m_id.toLongLong();
    if (is_number(m_id) && is_number(other.m_id))
        return m_id.toDouble() < other.m_id.toDouble();
    return QVariant::compare(m_id, other.m_id) == QPartialOrdering::Less;
}
