#include "QRLViewController.h"

QRLViewController::QRLViewController(QObject *parent) : QObject(parent) {}

QRLViewController::~QRLViewController()
{
    // A view that was put into a window belongs to it; one that never was is ours.
    if (m_view && !m_view->parentWidget())
        delete m_view;
}

QWidget *QRLViewController::view()
{
    if (!m_view)
        m_view = load_view();
    return m_view;
}

QWidget *QRLViewController::window()
{
    QWidget *v = view();
    if (!v || !v->parentWidget())
        return nullptr;
    return v->window();
}
