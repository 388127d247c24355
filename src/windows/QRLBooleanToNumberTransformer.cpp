/*
 * Converts between booleans and the numbers 1 and 0, judging by the type stored in the variant.
 * Unsuitable input is no error: it gives 0 one way and true the other.
 */
#include "QRLBooleanToNumberTransformer.h"

#include "QRLKeyPathWatcher.h"

namespace {

bool is_number(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

} // namespace

QVariant QRLBooleanToNumberTransformer::transformed_value(const QVariant &value) const
{
    // The type is tested first because toBool() converts: the int 1 and the text "true" both give
    // 0 here.
    const bool is_true = value.typeId() == QMetaType::Bool && value.toBool();
    return QVariant(is_true ? 1 : 0);
}

QVariant QRLBooleanToNumberTransformer::reverse_transformed_value(const QVariant &value) const
{
    // 0 gives false, while 0.5 and -1 give true.
    if (!qrl_is_none(value) && is_number(value))
        return QVariant(value.toDouble() != 0.0);
    return QVariant(true);
}
