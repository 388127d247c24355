// Platforms without a sleep or network watcher here: only explicit emissions of `resumed`.
#include <QtGlobal>
#if !defined(Q_OS_LINUX)

#include "QRLWakeMonitor.h"

void QRLWakeMonitor::attach_platform() {}

#endif
