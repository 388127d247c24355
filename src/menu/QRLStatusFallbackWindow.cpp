/*
 * Shows the status menu in an ordinary window with an icon, a status label and a button that pops
 * the menu up. The owner pushes in the icon and the status text. Closing the window never hides it
 * directly: the close event is refused and a question is opened, and only its Quit button calls
 * the supplied quit function.
 */
#include "QRLStatusFallbackWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

QRLStatusFallbackWindow::QRLStatusFallbackWindow(QMenu *menu, std::function<void()> quit)
    : m_menu(menu), m_quit(std::move(quit)), m_icon_label(new QLabel), m_status_label(new QLabel),
      m_button(new QPushButton)
{
    setObjectName(QStringLiteral("statusFallbackWindow"));
    setWindowTitle(QStringLiteral("Quarlo"));
    m_icon_label->setFixedSize(22, 22);
    auto *text = new QLabel(QCoreApplication::translate(
        "QRLStatusFallbackWindow", "Your desktop has no system tray.\nThe Quarlo menu "
                                   "is here instead."));
    m_status_label->setObjectName(QStringLiteral("statusLabel"));
    m_status_label->setWordWrap(true);
    m_status_label->hide();
    m_button->setObjectName(QStringLiteral("menuButton"));
    m_button->setText(QCoreApplication::translate("QRLStatusFallbackWindow", "Quarlo Menu"));
    // Opened with popup, like the tray's menu: the button's own menu would run a nested loop.
    connect(m_button, &QPushButton::clicked, this, &QRLStatusFallbackWindow::open_menu);

    auto *top = new QHBoxLayout;
    top->addWidget(m_icon_label);
    top->addWidget(text, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_status_label);
    layout->addWidget(m_button);
    // Ties the window to its layout's size hint, so it grows and shrinks as the status label is
    // shown or hidden and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void QRLStatusFallbackWindow::set_icon(const QIcon &icon)
{
    // Rendered for the window's pixel ratio: at a ratio of 2, the 22 by 22 label gets up to 44 by
    // 44 pixels and stays sharp.
    m_icon_label->setPixmap(icon.pixmap(QSize(22, 22), devicePixelRatioF()));
    m_button->setIcon(icon);
    setWindowIcon(icon);
}

void QRLStatusFallbackWindow::set_status(const QString &text)
{
    m_status_label->setText(text);
    // An empty text hides the label, so that it takes no room in the layout.
    m_status_label->setVisible(!text.isEmpty());
    setToolTip(text);
}

QString QRLStatusFallbackWindow::status() const
{
    return m_status_label->text();
}

QMessageBox *QRLStatusFallbackWindow::quit_question() const
{
    return m_question;
}

void QRLStatusFallbackWindow::open_menu()
{
    // The menu belongs to someone else and may be gone, hence the guarded pointer. It opens with
    // its top left corner at the button's lower left.
    if (m_menu)
        m_menu->popup(m_button->mapToGlobal(QPoint(0, m_button->height())));
}

void QRLStatusFallbackWindow::closeEvent(QCloseEvent *event)
{
    // The window stays until the user has answered; then either the app ends or nothing changes.
    event->ignore();
    // A second attempt to close brings the open question forward instead of stacking another one
    // on it.
    if (m_question && m_question->isVisible()) {
        m_question->raise();
        return;
    }
    m_question =
        new QMessageBox(QMessageBox::Question,
                        QCoreApplication::translate("QRLStatusFallbackWindow", "Quit Quarlo?"),
                        QCoreApplication::translate(
                            "QRLStatusFallbackWindow",
                            "Without this window Quarlo has no place on your screen. Quit Quarlo? "
                            "Port forwarding and file sync stop until you start it again."),
                        QMessageBox::NoButton, this);
    m_question->setObjectName(QStringLiteral("quitQuestion"));
    QPushButton *quit = m_question->addButton(
        QCoreApplication::translate("QRLStatusFallbackWindow", "Quit"), QMessageBox::AcceptRole);
    m_question->addButton(QMessageBox::Cancel);
    m_question->setDefaultButton(quit);
    // The box deletes itself once closed, which also resets the guarded m_question to null; the
    // next close then builds a new one.
    m_question->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_question, &QMessageBox::buttonClicked, this, [this, quit](QAbstractButton *button) {
        // Compares with the Quit button itself, so Cancel or Escape leaves the app running. An
        // empty quit function is skipped.
        if (button == quit && m_quit)
            m_quit();
    });
    // Unlike exec, open returns at once, so the close event finishes without a nested event loop.
    m_question->open();
}
