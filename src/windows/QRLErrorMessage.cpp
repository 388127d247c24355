/*
 * Shows an error as a window-modal message box when there is nothing to copy, and otherwise as a
 * free-standing window. The widget deletes itself on closing, so callers must not keep the
 * returned pointer beyond that.
 */
#include "QRLErrorMessage.h"

#include "QRLCopyableMessage.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

QWidget *QRLErrorMessage::show() const
{
    if (copyable.isEmpty()) {
        auto *sheet =
            new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::NoButton, parent);
        sheet->setObjectName(QStringLiteral("errorSheet"));
        sheet->setTextFormat(Qt::PlainText);
        sheet->addButton(QCoreApplication::translate("QRLErrorMessage", "OK"),
                         QMessageBox::AcceptRole);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(Qt::WindowModal);
        sheet->open();
        return sheet;
    }
    // Not tied to a window the user may be done with: it stays until the user has copied
    // the text.
    auto *window = new QRLCopyableMessage(title, text, copyable, parent);
    // The size must be settled before centring. With an available area of 1920 by 1040 and a
    // window of 400 by 200, the corner lands at (959 - 199, 519 - 99) = (760, 420).
    window->adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QString QRLErrorMessage::default_title()
{
    return QCoreApplication::translate("QRLErrorMessage", "Error");
}
