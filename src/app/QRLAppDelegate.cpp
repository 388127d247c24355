#include "QRLAppDelegate.h"

#include "QRLAPI.h"
#include "QRLAppBus.h"
#include "QRLAppBusService.h"
#include "QRLAppController.h"
#include "QRLChildRecord.h"
#include "QRLControlAdaptor.h"
#include "QRLFileSyncTask.h"
#include "QRLImages.h"
#include "QRLKeyValueStore.h"
#include "QRLLoginItem.h"
#include "QRLPreferences.h"
#include "QRLSSHTunnelTask.h"
#include "QRLWidgetInterfaceFactory.h"

#include <QApplication>
#include <cstdio>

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
    // One instance per session: a second launch brings the running one to the front and ends.
    m_bus_service = std::make_unique<QRLAppBusService>([this] {
        if (m_controller)
            m_controller->bring_to_front();
    });
    if (m_bus_service->claim() == QRLAppBusService::Claim::AlreadyRunning) {
        m_bus_service.reset();
        QRLAppBusClient client;
        if (client.show())
            std::fprintf(stderr, "quarlo: already running; showing it\n");
        else
            std::fprintf(stderr, "quarlo: already running, but it does not answer: %s\n",
                         qPrintable(client.error()));
        QCoreApplication::exit(0);
        return;
    }
    // Clients left by an instance that died without ending them would hold the ports and work
    // on the same folders. Those of a running instance (another session) are left alone.
    QRLChildRecord::end_children_of_dead_instances(
        {QRLSSHTunnelTask::EXECUTABLE_NAME, QRLFileSyncTask::EXECUTABLE_NAME});
    m_controller =
        std::make_unique<QRLAppController>(std::make_unique<QRLWidgetInterfaceFactory>());
    m_child_record = std::make_unique<QRLChildRecord>(m_controller->task_manager());
    // quarloctl talks to the instance that owns the bus name; without a bus there is none.
    if (m_bus_service->owned())
        m_control = std::make_unique<QRLControlAdaptor>(m_controller.get(), m_bus_service.get());
    // Started at login only by the choice of a user who has signed in (at every sign-in, also
    // one restored from the keyring, while the preference is on).
    QRLAPI *api = m_controller->api();
    QRLLoginItem::remove_stale_login_item();
    auto add_login_item = [api] {
        if (api->signed_in() && QRLPreferences::is_on(QRLPreferences::AddAsLoginItem))
            QRLLoginItem::add_app_at_sign_in();
    };
    QObject::connect(api, &QRLAPI::signed_in_changed, api, add_login_item);
    add_login_item();
}

void QRLAppDelegate::application_will_terminate()
{
    if (m_controller)
        m_controller->application_will_terminate();
}
