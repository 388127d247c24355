#include "QRLViewController.h"

QRLViewController::QRLViewController(QObject *parent) : QObject(parent) {}

QRLViewController::~QRLViewController()
{
    // A view that was put into a window belongs to it; one that never was is ours.
    if (_view && !_view->parentWidget())
        delete _view;
}

QWidget *QRLViewController::view()
{
    if (!_view)
        _view = load_view();
    return _view;
}

QWidget *QRLViewController::window()
{
    QWidget *v = view();
    if (!v || !v->parentWidget())
        return nullptr;
    return v->window();
}
