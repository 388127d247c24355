// Linux: an XEmbed tray owns the X selection _NET_SYSTEM_TRAY_S<screen> (the freedesktop system
// tray protocol), asked over the app's own X connection.
#include <QtGlobal>
#if defined(Q_OS_LINUX)

#include "QRLTrayProbe.h"

#include <QGuiApplication>
#include <QRegularExpression>

#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace {

// The screen of DISPLAY (":0.1" is screen 1), as X clients read it.
int default_screen()
{
    static const QRegularExpression screen(QStringLiteral("\\.(\\d+)$"));
    const QRegularExpressionMatch match = screen.match(qEnvironmentVariable("DISPLAY"));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

} // namespace

bool QRLTrayProbe::xembed_tray()
{
    const auto *x11 =
        qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false; // not on X11: no XEmbed tray
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(default_screen());
    const xcb_intern_atom_cookie_t atom_cookie =
        xcb_intern_atom(connection, 1, uint16_t(name.size()), name.constData());
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, atom_cookie, nullptr), &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return false; // nobody ever took it
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                      nullptr),
        &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

#endif
