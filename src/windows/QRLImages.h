#pragma once

#include <QIcon>
#include <QString>

// Named images: the application's own SVG images (compiled in), else an icon of the desktop's
// theme with that name. A null icon when neither exists.
namespace QRLImages {
QIcon named(const QString &name);
// The resource path of one of the application's images, or empty when it has none of that name.
QString path(const QString &name);
} // namespace QRLImages

class QLabel;
namespace QRLImages {
// Shows the named image in the label at the given size (sharp on high-density screens).
void show_picture(QLabel *label, const QString &name, const QSize &size);
} // namespace QRLImages
