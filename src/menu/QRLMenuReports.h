#pragma once

#include "QRLAnalyticsEvent.h"
#include "QRLUserEvent.h"

#include <QString>
#include <QVariantMap>

// Where the menus report to: usage events to analytics, what the user may be told about to the
// app (which words it and decides whether to show it).
namespace QRLMenuReports {
// Sends the usage event (any thread; returns at once).
void track(QRLAnalyticsEvent event, const QVariantMap &properties = {});
// Main thread.
void report(const QRLUserEvent &event);
} // namespace QRLMenuReports
