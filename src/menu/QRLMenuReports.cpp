#include "QRLMenuReports.h"

#include "QRLApp.h"
#include "QRLKernel.h"
#include "QRLLog.h"

namespace QRLMenuReports {

void track(const QString &name, const QVariantMap &properties)
{
    run_on_main([name, properties] {
        QRLLog(QStringLiteral("track: ") + name + QLatin1Char(' ') +
               qrl_diagnostic_text(properties));
    });
}

void notify(const QString &title, const QString &subtitle, const QString &text)
{
    QRLLog(QStringLiteral("notify: ") + title + QStringLiteral(" / ") + subtitle +
           QStringLiteral(" / ") + text);
}

} // namespace QRLMenuReports
