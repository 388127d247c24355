#include "QRLMenuReports.h"

#include "QRLApp.h"
#include "QRLMixPanel.h"
#include "QRLNotifier.h"

namespace QRLMenuReports {

void track(const QString &name, const QVariantMap &properties)
{
    QRLMixPanel::track(name, properties);
}

void notify(const QString &title, const QString &subtitle, const QString &text)
{
    if (QRLAppInterface *app = QRLApp())
        if (QRLNotifier *notifier = app->notifier())
            notifier->notify(title, subtitle, text);
}

void notify_error(const QString &title, const QString &text)
{
    if (QRLAppInterface *app = QRLApp())
        if (QRLNotifier *notifier = app->notifier())
            notifier->notify_error(title, text);
}

} // namespace QRLMenuReports
