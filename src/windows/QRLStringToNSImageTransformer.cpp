/*
 * Turns a string into the QIcon of that name; other value types and null icons give an invalid
 * QVariant.
 */
#include "QRLStringToNSImageTransformer.h"

#include "QRLImages.h"

#include <QIcon>

QVariant QRLStringToNSImageTransformer::transformed_value(const QVariant &value) const
{
    if (value.typeId() != QMetaType::QString)
        return {};
    const QIcon icon = QRLImages::named(value.toString());
    if (icon.isNull())
        return {};
    return QVariant::fromValue(icon);
}
