#pragma once

#include <QString>

class QWidget;

// How the windows and the menu tell the user that something went wrong, in one place. Whatever
// is shown deletes itself when closed.
//
// Without text to copy it is a sheet on `parent`'s window: window-modal, a critical icon, the
// title, the text and OK (a QMessageBox named "errorSheet"), as the sign-in view and the SSH
// key windows show a failure. Its text is shown as it is, never as markup: a server's reason
// or a path may hold tags or per-cent signs. With text to copy (an address, a path, a command) it
// is a window of its own, not modal, in front and centred on the screen, with the copyable text
// selected and a Copy button (QRLCopyableMessage), as the desktop shows what it could not open and
// the menu an error it cannot show in the tray.
//
//     QRLErrorMessage{.text = message, .parent = window()}.show();
struct QRLErrorMessage
{
    static QString default_title();

    QString title = default_title();
    QString text{};
    // None for a sheet.
    QString copyable{};
    QWidget *parent = nullptr;

    // Main thread only; returns the sheet or window shown.
    QWidget *show() const;
};
