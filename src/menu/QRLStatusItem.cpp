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

QRLStatusItem::QRLStatusItem(QMenu *menu, TrayProbe tray_available, std::function<void()> quit)
    : _menu(menu), _tray_available(std::move(tray_available)), _quit(std::move(quit))
{
    connect(menu, &QMenu::aboutToShow, this, [this] {
        _menu_open = true;
        update_image();
    });
    connect(menu, &QMenu::aboutToHide, this, [this] {
        _menu_open = false;
        update_image();
    });
    follow_tray();
    _tray_timer.setInterval(TRAY_CHECK_MS);
    connect(&_tray_timer, &QTimer::timeout, this, &QRLStatusItem::follow_tray);
    _tray_timer.start();
}

QRLStatusItem::~QRLStatusItem()
{
    if (_tray) {
        _tray->hide();
        _tray->setContextMenu(nullptr);
    }
    delete _fallback;
}

void QRLStatusItem::follow_tray()
{
    const bool available = _tray_available && _tray_available();
    if (available && !_tray) {
        QRLLog(QStringLiteral("status item: a system tray is here; moving into it"));
        delete _fallback;
        make_tray_icon();
    } else if (!available && (_tray || !_fallback)) {
        if (_tray) {
            QRLLog(QStringLiteral("status item: the system tray went away; using a window"));
            _tray->hide();
            _tray->setContextMenu(nullptr);
            delete _tray;
            _tray = nullptr;
        }
        make_fallback_window();
    }
}

void QRLStatusItem::make_tray_icon()
{
    _tray = new QSystemTrayIcon(this);
    _tray->setContextMenu(_menu);
    _tray->setToolTip(_tool_tip);
    // A status item has one menu, whichever button is pressed.
    connect(_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    open_menu();
            });
    // Shows with its image.
    update_image();
}

void QRLStatusItem::make_fallback_window()
{
    say_there_is_no_tray_once();
    _fallback = new QRLStatusFallbackWindow(_menu, _quit);
    _fallback->setToolTip(_tool_tip);
    update_image();
    _fallback->show();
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
        _fallback->set_status(text);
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

bool QRLStatusItem::show_message(const QString &title, const QString &body, bool error)
{
    if (!_tray || !_tray->isVisible() || !QSystemTrayIcon::supportsMessages())
        return false;
    _tray->showMessage(title, body, error ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                       error ? 15000 : 5000);
    return true;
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
    // where it put the icon).
    popup_menu_at(QCursor::pos());
}

void QRLStatusItem::bring_to_front()
{
    if (_fallback) {
        _fallback->show();
        _fallback->raise();
        _fallback->activateWindow();
        return;
    }
    if (!_menu || !_tray)
        return;
    const QRect icon = _tray->geometry();
    popup_menu_at(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
}

// Kept on the screen.
void QRLStatusItem::popup_menu_at(QPoint at)
{
    if (const QScreen *screen = QGuiApplication::screenAt(at)) {
        const QRect area = screen->availableGeometry();
        const QSize size = _menu->sizeHint();
        if (at.y() + size.height() > area.bottom())
            at.setY(qMax(area.top(), at.y() - size.height()));
        at.setX(qMax(area.left(), qMin(at.x(), area.right() - size.width())));
    }
    _menu->popup(at);
}
