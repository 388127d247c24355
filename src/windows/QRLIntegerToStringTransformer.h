#pragma once

#include "QRLValueTransformer.h"

// An integer as its decimal text (a string unchanged, none as ""); back: the integer a text
// starts with (after white space and an optional sign; 0 without digits), a number's integer
// part, 0 for none.
class QRLIntegerToStringTransformer : public QRLValueTransformer
{
public:
    QVariant transformed_value(const QVariant &value) const override;
    QVariant reverse_transformed_value(const QVariant &value) const override;
    bool allows_reverse_transformation() const override { return true; }
};
