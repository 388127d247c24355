/*
 * Passes usage events on to QRLMixPanel and user events to the app, dropping the latter without an
 * app.
 */
#include "QRLMenuReports.h"

#include "QRLApp.h"
#include "QRLMixPanel.h"

namespace QRLMenuReports {

void track(QRLAnalyticsEvent event, const QVariantMap &properties)
{
    QRLMixPanel::track(event, properties);
}

void report(const QRLUserEvent &event)
{
    if (QRLAppInterface *app = qrl_app())
        app->report(event);
}

} // namespace QRLMenuReports
