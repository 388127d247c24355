#include "QRLStatusItem.h"

#include "QRLImages.h"
#include "QRLLog.h"
#include "QRLMenuReports.h"
#include "QRLStatusFallbackWindow.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

namespace {

// Tell the user once per run that the menu lives in a window.
void say_there_is_no_tray_once()
{
    static bool said = false;
    if (said)
        return;
    said = true;
    qWarning("quarlo: the desktop has no system tray; the menu is shown in a small window");
    QRLLog(QStringLiteral("status item: no system tray; using a window"));
    QRLMenuReports::report({QRLUserEvent::Kind::NoSystemTray});
}

} // namespace

QRLStatusItem::QRLStatusItem(QMenu *menu, bool use_tray) : _menu(menu)
{
    if (use_tray) {
        _tray = new QSystemTrayIcon(this);
        _tray->setContextMenu(menu);
        // A status item has one menu, whichever button is pressed.
        connect(_tray, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger)
                        open_menu();
                });
    } else {
        say_there_is_no_tray_once();
        _fallback = new QRLStatusFallbackWindow(menu);
    }
    connect(menu, &QMenu::aboutToShow, this, [this] {
        _menu_open = true;
        update_image();
    });
    connect(menu, &QMenu::aboutToHide, this, [this] {
        _menu_open = false;
        update_image();
    });
    // The tray icon shows with its first image.
    if (_fallback)
        _fallback->show();
}

QRLStatusItem::~QRLStatusItem()
{
    if (_tray) {
        _tray->hide();
        _tray->setContextMenu(nullptr);
    }
    delete _fallback;
}

QRLStatusFallbackWindow *QRLStatusItem::fallback_window() const
{
    return _fallback;
}

void QRLStatusItem::set_image(const QString &name)
{
    _image = name;
    update_image();
}

void QRLStatusItem::set_alternate_image(const QString &name)
{
    _alternate_image = name;
    update_image();
}

void QRLStatusItem::set_tool_tip(const QString &text)
{
    _tool_tip = text;
    if (_tray)
        _tray->setToolTip(text);
    if (_fallback)
        _fallback->setToolTip(text);
}

QString QRLStatusItem::shown_image() const
{
    return _menu_open && !_alternate_image.isEmpty() ? _alternate_image : _image;
}

void QRLStatusItem::update_image()
{
    const QIcon icon = QRLImages::named(shown_image());
    if (_tray) {
        _tray->setIcon(icon);
        if (!icon.isNull() && !_tray->isVisible())
            _tray->show();
    }
    if (_fallback)
        _fallback->set_icon(icon);
}

void QRLStatusItem::open_menu()
{
    if (!_menu)
        return;
    if (_fallback) {
        _fallback->open_menu();
        return;
    }
    // At the pointer, which is on the icon that was just clicked (the tray does not always know
    // where it put the icon); kept on the screen.
    QPoint at = QCursor::pos();
    if (const QScreen *screen = QGuiApplication::screenAt(at)) {
        const QRect area = screen->availableGeometry();
        const QSize size = _menu->sizeHint();
        if (at.y() + size.height() > area.bottom())
            at.setY(qMax(area.top(), at.y() - size.height()));
        at.setX(qMax(area.left(), qMin(at.x(), area.right() - size.width())));
    }
    _menu->popup(at);
}
