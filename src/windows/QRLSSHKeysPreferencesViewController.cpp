#include "QRLSSHKeysPreferencesViewController.h"

QRLSSHKeysPreferencesViewController::QRLSSHKeysPreferencesViewController(QObject *parent)
    : QRLViewController(parent)
{
    set_title(QStringLiteral("SSH Keys"));
}

QWidget *QRLSSHKeysPreferencesViewController::load_view()
{
    auto *view = new QWidget;
    view->resize(560, 320);
    return view;
}
