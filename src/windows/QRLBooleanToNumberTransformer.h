#pragma once

#include "QRLValueTransformer.h"

// true -> 1, anything else -> 0; back: a number equal to zero -> false, anything else -> true.
class QRLBooleanToNumberTransformer : public QRLValueTransformer
{
public:
    QVariant transformed_value(const QVariant &value) const override;
    QVariant reverse_transformed_value(const QVariant &value) const override;
    bool allows_reverse_transformation() const override { return true; }
};
