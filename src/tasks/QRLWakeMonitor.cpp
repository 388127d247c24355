/*
 * Creates the shared monitor on demand, as a child of the application object, and returns null
 * while there is no application.
 */
#include "QRLWakeMonitor.h"

#include <QCoreApplication>
#include <QPointer>

QRLWakeMonitor *QRLWakeMonitor::instance()
{
    // Becomes null when the application deletes the monitor.
    static QPointer<QRLWakeMonitor> monitor;
    if (!monitor && QCoreApplication::instance()) {
        monitor = new QRLWakeMonitor(QCoreApplication::instance());
        monitor->attach_platform();
    }
    return monitor;
}

QRLWakeMonitor::QRLWakeMonitor(QObject *parent) : QObject(parent) {}
