#pragma once

#include "QRLValueTransformer.h"

// An image name -> the named image (QIcon) of the application's images or of the desktop's icon
// theme; none when there is no such image. One-way.
class QRLStringToNSImageTransformer : public QRLValueTransformer
{
public:
    QVariant transformed_value(const QVariant &value) const override;
};
