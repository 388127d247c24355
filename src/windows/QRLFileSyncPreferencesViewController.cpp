#include "QRLFileSyncPreferencesViewController.h"

QRLFileSyncPreferencesViewController::QRLFileSyncPreferencesViewController(QObject *parent)
    : QRLViewController(parent)
{
    set_title(QStringLiteral("File Synchronization"));
}

QWidget *QRLFileSyncPreferencesViewController::load_view()
{
    auto *view = new QWidget;
    view->resize(560, 320);
    return view;
}
