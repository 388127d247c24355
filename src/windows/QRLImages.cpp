#include "QRLImages.h"

#include <QFile>
#include <QHash>
#include <QMutex>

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
    // Made once per name and shared: every box's menu entry shows one of a few state images,
    // and reading an SVG for each of thousands of entries is slow and holds a renderer each.
    static QMutex mutex;
    static QHash<QString, QIcon> icons;
    QMutexLocker lock(&mutex);
    if (const auto found = icons.constFind(name); found != icons.cend())
        return *found;
    QIcon icon;
    if (const QString own = path(name); !own.isEmpty())
        icon = QIcon(own);
    else if (!name.isEmpty() && QIcon::hasThemeIcon(name))
        icon = QIcon::fromTheme(name);
    icons.insert(name, icon);
    return icon;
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
