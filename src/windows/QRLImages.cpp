#include "QRLImages.h"

#include <QFile>

// The images are compiled into this static library; the resource must be registered by hand
// because nothing else refers to its object file.
static void init_images_resource()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(quarlo_images);
        return true;
    }();
    Q_UNUSED(done);
}

namespace QRLImages {

QString path(const QString &name)
{
    init_images_resource();
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return {};
    const QString candidate = QStringLiteral(":/images/") + name + QStringLiteral(".svg");
    return QFile::exists(candidate) ? candidate : QString();
}

QIcon named(const QString &name)
{
    const QString own = path(name);
    if (!own.isEmpty())
        return QIcon(own);
    if (!name.isEmpty() && QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    return {};
}

} // namespace QRLImages

#include <QLabel>

namespace QRLImages {

void show_picture(QLabel *label, const QString &name, const QSize &size)
{
    const QIcon icon = named(name);
    if (icon.isNull())
        return;
    label->setPixmap(icon.pixmap(size, label->devicePixelRatioF()));
    label->setMinimumSize(size);
}

} // namespace QRLImages
