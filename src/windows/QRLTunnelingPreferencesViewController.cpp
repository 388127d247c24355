#include "QRLTunnelingPreferencesViewController.h"

QRLTunnelingPreferencesViewController::QRLTunnelingPreferencesViewController(QObject *parent)
    : QRLViewController(parent)
{
    set_title(QStringLiteral("Port Forwarding"));
}

QWidget *QRLTunnelingPreferencesViewController::load_view()
{
    auto *view = new QWidget;
    view->resize(560, 320);
    return view;
}
