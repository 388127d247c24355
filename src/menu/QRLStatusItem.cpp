/*
 * Shows one menu through either a tray icon or a small window, and swaps between them as trays
 * come and go. follow_tray() makes every such decision; the constructor, the repeating timer and
 * the end of the start-up wait all call it. During that wait neither may exist, so the other
 * methods check for both. The setters store their value before passing it on, which lets an icon
 * or window made later start from the current state.
 */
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
    // One flag for the whole process, so going back to the window a second time stays silent.
    static bool said = false;
    if (said)
        return;
    said = true;
    qCWarning(lcMenu, "the desktop has no system tray; the menu is shown in a small window");
    qrl_log(QStringLiteral("status item: no system tray; using a window"));
    QRLMenuReports::report({QRLUserEvent::Kind::NoSystemTray});
}

} // namespace

QRLStatusItem::QRLStatusItem(QMenu *menu, TrayProbe trays, std::function<void()> quit,
                             std::chrono::milliseconds tray_wait)
    : m_menu(menu), m_trays(std::move(trays)), m_quit(std::move(quit))
{
    connect(menu, &QMenu::aboutToShow, this, [this] {
        m_menu_open = true;
        update_image();
    });
    connect(menu, &QMenu::aboutToHide, this, [this] {
        m_menu_open = false;
        update_image();
    });
    m_wait_timer.setSingleShot(true);
    // A single-shot timer is already inactive when it fires, so this follow_tray() call no longer
    // counts as waiting and settles for a tray or the window.
    connect(&m_wait_timer, &QTimer::timeout, this, [this] {
        m_tray_timer.setInterval(TRAY_CHECK);
        follow_tray();
    });
    if (tray_wait > std::chrono::milliseconds::zero())
        m_wait_timer.start(tray_wait);
    // Must run after the wait timer starts and before the interval is chosen: this look may end
    // the wait, and the next line reads the outcome.
    follow_tray();
    m_tray_timer.setInterval(m_wait_timer.isActive() ? TRAY_WAIT_CHECK : TRAY_CHECK);
    connect(&m_tray_timer, &QTimer::timeout, this, &QRLStatusItem::follow_tray);
    m_tray_timer.start();
}

QRLStatusItem::~QRLStatusItem()
{
    if (m_tray) {
        m_tray->hide();
        m_tray->setContextMenu(nullptr);
    }
    delete m_fallback;
}

void QRLStatusItem::follow_tray()
{
    const Trays trays = m_trays ? m_trays() : Trays();
    const bool waiting = m_wait_timer.isActive();
    if (waiting && !m_tray) {
        // Only a StatusNotifierItem host ends the wait early; nothing is said meanwhile.
        if (!trays.status_notifier)
            return;
        m_wait_timer.stop();
        m_tray_timer.setInterval(TRAY_CHECK);
    }
    const bool available = trays.any();
    if (available && !m_tray) {
        qrl_log(QStringLiteral("status item: a system tray is here; moving into it"));
        // The guarded pointer becomes null with the delete, so open_menu() and bring_to_front()
        // turn to the tray icon from here on.
        delete m_fallback;
        // When neither branch applies, what is shown already fits: an icon with a tray present, or
        // a window without one.
        make_tray_icon();
    } else if (!available && (m_tray || !m_fallback)) {
        if (m_tray) {
            qrl_log(QStringLiteral("status item: the system tray went away; using a window"));
            m_tray->hide();
            m_tray->setContextMenu(nullptr);
            delete m_tray;
            // A plain pointer, so it has to be cleared by hand before make_fallback_window(),
            // whose update_image() call would otherwise use the deleted icon.
            m_tray = nullptr;
        }
        make_fallback_window();
    }
}

void QRLStatusItem::make_tray_icon()
{
    m_tray = new QSystemTrayIcon(this);
    m_tray->setContextMenu(m_menu);
    m_tray->setToolTip(m_tool_tip);
    // A status item has one menu, whichever button is pressed.
    connect(m_tray, &QSystemTrayIcon::activated, this,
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
    // The quit function is copied, not moved, because a window can be made again each time the
    // tray goes away.
    m_fallback = new QRLStatusFallbackWindow(m_menu, m_quit);
    m_fallback->setToolTip(m_tool_tip);
    update_image();
    m_fallback->show();
}

QRLStatusFallbackWindow *QRLStatusItem::fallback_window() const
{
    return m_fallback;
}

void QRLStatusItem::set_image(const QString &name)
{
    m_image = name;
    update_image();
}

void QRLStatusItem::set_alternate_image(const QString &name)
{
    m_alternate_image = name;
    update_image();
}

void QRLStatusItem::set_tool_tip(const QString &text)
{
    m_tool_tip = text;
    if (m_tray)
        m_tray->setToolTip(text);
    if (m_fallback)
        m_fallback->set_status(text);
}

QString QRLStatusItem::shown_image() const
{
    // Without an alternate image the normal one stays while the menu is open.
    return m_menu_open && !m_alternate_image.isEmpty() ? m_alternate_image : m_image;
}

void QRLStatusItem::update_image()
{
    const QIcon icon = QRLImages::named(shown_image());
    if (m_tray) {
        m_tray->setIcon(icon);
        // The icon first appears once it has an image; until set_image() supplies one that loads,
        // it stays hidden.
        if (!icon.isNull() && !m_tray->isVisible())
            m_tray->show();
    }
    if (m_fallback)
        m_fallback->set_icon(icon);
}

bool QRLStatusItem::show_message(const QString &title, const QString &body, bool error)
{
    if (!m_tray || !m_tray->isVisible() || !QSystemTrayIcon::supportsMessages())
        return false;
    // Errors ask for 15 seconds on screen, other messages for 5; the platform may treat this as a
    // hint.
    m_tray->showMessage(title, body,
                        error ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                        error ? 15000 : 5000);
    return true;
}

void QRLStatusItem::open_menu()
{
    if (!m_menu)
        return;
    if (m_fallback) {
        m_fallback->open_menu();
        return;
    }
    // At the pointer, which is on the icon that was just clicked (the tray does not always know
    // where it put the icon).
    popup_menu_at(QCursor::pos());
}

void QRLStatusItem::bring_to_front()
{
    if (m_fallback) {
        m_fallback->show();
        m_fallback->raise();
        m_fallback->activateWindow();
        return;
    }
    // During the start-up wait there is neither window nor icon, and the call does nothing.
    if (!m_menu || !m_tray)
        return;
    const QRect icon = m_tray->geometry();
    // Some trays report no usable geometry; the pointer's position then stands in.
    popup_menu_at(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
}

// Kept on the screen.
void QRLStatusItem::popup_menu_at(QPoint at)
{
    if (const QScreen *screen = QGuiApplication::screenAt(at)) {
        const QRect area = screen->availableGeometry();
        const QSize size = m_menu->sizeHint();
        // A menu that would run off the bottom opens upwards: with the area's bottom at 1039, a
        // click at y 1030 and a height of 300, it starts at 730. One too tall for that is held at
        // the top edge.
        if (at.y() + size.height() > area.bottom())
            at.setY(qMax(area.top(), at.y() - size.height()));
        // The left edge wins over the right, so a menu wider than the screen still shows its
        // beginning.
        at.setX(qMax(area.left(), qMin(at.x(), area.right() - size.width())));
    }
    m_menu->popup(at);
}
