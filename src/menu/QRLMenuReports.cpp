#include "QRLMenuReports.h"

#include "QRLApp.h"
#include "QRLMixPanel.h"
#include "QRLNotifier.h"

namespace QRLMenuReports {

void track(QRLAnalyticsEvent event, const QVariantMap &properties)
{
    QRLMixPanel::track(event, properties);
}

void notify(const QString &title, const QString &subtitle, const QString &text)
{
    if (QRLAppInterface *app = QRLApp())
        if (QRLNotifier *notifier = app->notifier())
            notifier->notify(title, subtitle, text);
}

} // namespace QRLMenuReports
