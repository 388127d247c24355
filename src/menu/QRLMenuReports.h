#pragma once

#include "QRLAnalyticsEvent.h"

#include <QString>
#include <QVariantMap>

// Where the menus report to: usage events to analytics, failures as desktop notifications.
namespace QRLMenuReports {
// Sends the usage event (any thread; returns at once).
void track(QRLAnalyticsEvent event, const QVariantMap &properties = {});
// A desktop notification through the application's notifier, when it has one.
void notify(const QString &title, const QString &subtitle, const QString &text);
} // namespace QRLMenuReports
