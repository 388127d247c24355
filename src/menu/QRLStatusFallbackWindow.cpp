#include "QRLStatusFallbackWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

QRLStatusFallbackWindow::QRLStatusFallbackWindow(QMenu *menu, std::function<void()> quit)
    : _menu(menu), _quit(std::move(quit)), _icon_label(new QLabel), _status_label(new QLabel),
      _button(new QPushButton)
{
    setObjectName(QStringLiteral("statusFallbackWindow"));
    setWindowTitle(QStringLiteral("Quarlo"));
    _icon_label->setFixedSize(22, 22);
    auto *text = new QLabel(QStringLiteral("Your desktop has no system tray.\nThe Quarlo menu "
                                           "is here instead."));
    _status_label->setObjectName(QStringLiteral("statusLabel"));
    _status_label->setWordWrap(true);
    _status_label->hide();
    _button->setObjectName(QStringLiteral("menuButton"));
    _button->setText(QStringLiteral("Quarlo Menu"));
    // Opened with popup, like the tray's menu: the button's own menu would run a nested loop.
    connect(_button, &QPushButton::clicked, this, &QRLStatusFallbackWindow::open_menu);

    auto *top = new QHBoxLayout;
    top->addWidget(_icon_label);
    top->addWidget(text, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(_status_label);
    layout->addWidget(_button);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void QRLStatusFallbackWindow::set_icon(const QIcon &icon)
{
    _icon_label->setPixmap(icon.pixmap(QSize(22, 22), devicePixelRatioF()));
    _button->setIcon(icon);
    setWindowIcon(icon);
}

void QRLStatusFallbackWindow::set_status(const QString &text)
{
    _status_label->setText(text);
    _status_label->setVisible(!text.isEmpty());
    setToolTip(text);
}

QString QRLStatusFallbackWindow::status() const
{
    return _status_label->text();
}

QMessageBox *QRLStatusFallbackWindow::quit_question() const
{
    return _question;
}

void QRLStatusFallbackWindow::open_menu()
{
    if (_menu)
        _menu->popup(_button->mapToGlobal(QPoint(0, _button->height())));
}

void QRLStatusFallbackWindow::closeEvent(QCloseEvent *event)
{
    // The window stays until the user has answered; then either the app ends or nothing changes.
    event->ignore();
    if (_question && _question->isVisible()) {
        _question->raise();
        return;
    }
    _question = new QMessageBox(
        QMessageBox::Question, QStringLiteral("Quit Quarlo?"),
        QStringLiteral("Without this window Quarlo has no place on your screen. Quit Quarlo? "
                       "Port forwarding and file sync stop until you start it again."),
        QMessageBox::NoButton, this);
    _question->setObjectName(QStringLiteral("quitQuestion"));
    QPushButton *quit = _question->addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    _question->addButton(QMessageBox::Cancel);
    _question->setDefaultButton(quit);
    _question->setAttribute(Qt::WA_DeleteOnClose);
    connect(_question, &QMessageBox::buttonClicked, this, [this, quit](QAbstractButton *button) {
        if (button == quit && _quit)
            _quit();
    });
    _question->open();
}
