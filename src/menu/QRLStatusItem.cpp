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
    const QString text = QStringLiteral(
        "Your desktop has no system tray, so the Quarlo menu is shown in a small window.");
    qWarning("quarlo: %s", qPrintable(text));
    QRLLog(QStringLiteral("status item: no system tray; using a window"));
    QRLMenuReports::notify(QStringLiteral("Quarlo"), QString(), text);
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
    if (_tray)
        _tray->show();
    else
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
    if (_tray)
        _tray->setIcon(icon);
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
    // Below the icon where the tray tells where it is, else at the pointer; kept on screen.
    const QRect icon = _tray ? _tray->geometry() : QRect();
    QPoint at = icon.isValid() ? icon.bottomLeft() + QPoint(0, 1) : QCursor::pos();
    if (const QScreen *screen = QGuiApplication::screenAt(at)) {
        const QRect area = screen->availableGeometry();
        const QSize size = _menu->sizeHint();
        if (at.y() + size.height() > area.bottom() && icon.isValid())
            at.setY(icon.top() - size.height());
        at.setX(qMin(at.x(), area.right() - size.width()));
    }
    _menu->popup(at);
}
