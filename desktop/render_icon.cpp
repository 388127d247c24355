// Build-time tool: renders an SVG icon to a square PNG of the given size through Qt's SVG image
// plugin (drawn at that size, not scaled from another bitmap).
//   render_icon <icon.svg> <size> <icon.png>

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QTextStream err(stderr);
    bool size_ok = false;
    const int size = args.size() == 4 ? args.at(2).toInt(&size_ok) : 0;
    if (!size_ok || size <= 0) {
        err << "usage: render_icon <icon.svg> <size> <icon.png>\n";
        return 2;
    }
    QImageReader reader(args.at(1));
    reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read();
    if (image.isNull()) {
        err << "render_icon: cannot read " << args.at(1) << ": " << reader.errorString() << '\n';
        return 1;
    }
    if (!image.save(args.at(3), "PNG")) {
        err << "render_icon: cannot write " << args.at(3) << '\n';
        return 1;
    }
    return 0;
}
