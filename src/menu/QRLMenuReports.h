#pragma once

#include <QString>
#include <QVariantMap>

// Where the menus report to: usage events to analytics, failures as desktop notifications.
namespace QRLMenuReports {
// Sends the usage event (any thread; returns at once).
void track(const QString &name, const QVariantMap &properties = {});
// A desktop notification through the application's notifier, when it has one.
void notify(const QString &title, const QString &subtitle, const QString &text);
// An error: the notifier shows it even without a notification service.
void notify_error(const QString &title, const QString &text);
} // namespace QRLMenuReports
