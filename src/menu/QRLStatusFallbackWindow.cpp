#include "QRLStatusFallbackWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

QRLStatusFallbackWindow::QRLStatusFallbackWindow(QMenu *menu)
    : _menu(menu), _icon_label(new QLabel), _button(new QPushButton)
{
    setObjectName(QStringLiteral("statusFallbackWindow"));
    setWindowTitle(QStringLiteral("Quarlo"));
    _icon_label->setFixedSize(22, 22);
    auto *text = new QLabel(QStringLiteral("Your desktop has no system tray.\nThe Quarlo menu "
                                           "is here instead."));
    _button->setObjectName(QStringLiteral("menuButton"));
    _button->setText(QStringLiteral("Quarlo Menu"));
    // Opened with popup, like the tray's menu: the button's own menu would run a nested loop.
    connect(_button, &QPushButton::clicked, this, &QRLStatusFallbackWindow::open_menu);

    auto *top = new QHBoxLayout;
    top->addWidget(_icon_label);
    top->addWidget(text, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(_button);
    setFixedSize(sizeHint());
}

void QRLStatusFallbackWindow::set_icon(const QIcon &icon)
{
    _icon_label->setPixmap(icon.pixmap(QSize(22, 22), devicePixelRatioF()));
    _button->setIcon(icon);
    setWindowIcon(icon);
}

void QRLStatusFallbackWindow::open_menu()
{
    if (_menu)
        _menu->popup(_button->mapToGlobal(QPoint(0, _button->height())));
}
