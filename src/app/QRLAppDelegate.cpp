#include "QRLAppDelegate.h"

#include "QRLAppController.h"
#include "QRLAutomation.h"
#include "QRLFileSyncTask.h"
#include "QRLImages.h"
#include "QRLSSHTunnelTask.h"
#include "QRLWidgetInterfaceFactory.h"

#include <QApplication>

namespace {
// The executable links this library whole, so this registration runs before main().
const bool registered = [] {
    qrl_register_app_delegate_factory([] { return std::make_unique<QRLAppDelegate>(); });
    return true;
}();
} // namespace

QRLAppDelegate::QRLAppDelegate()
{
    Q_UNUSED(registered);
    // The logo on every window, also where the icon theme has none (a build tree).
    QApplication::setWindowIcon(QRLImages::named(QStringLiteral("quarlo-logo")));
}

QRLAppDelegate::~QRLAppDelegate() = default;

void QRLAppDelegate::application_did_finish_launching()
{
    // Clients left over from an earlier run of the app would hold the ports and work on the
    // same folders.
    QRLSSHTunnelTask::kill_leftover_clients();
    QRLFileSyncTask::kill_leftover_runs();
    m_controller =
        std::make_unique<QRLAppController>(std::make_unique<QRLWidgetInterfaceFactory>());
    m_automation = QRLAutomation::from_environment(m_controller.get());
}

void QRLAppDelegate::application_will_terminate()
{
    if (m_controller)
        m_controller->application_will_terminate();
}
