#pragma once

#include <QVariant>

// Converts a model value for display (and back, where the class allows it). Bindings
// (QRLBinding) run values through one of these on their way to a widget.
class QRLValueTransformer
{
public:
    virtual ~QRLValueTransformer() = default;
    virtual QVariant transformed_value(const QVariant &value) const = 0;
    virtual QVariant reverse_transformed_value(const QVariant &value) const
    {
        Q_UNUSED(value);
        return {};
    }
    virtual bool allows_reverse_transformation() const { return false; }
};
