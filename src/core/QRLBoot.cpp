#include "QRLBoot.h"

#include "QRLKeyValueStore.h"
#include "QRLSettings.h"

void qrl_boot_environment(const std::function<void()> &add_app_to_login_items)
{
    qrl_install_store(std::make_unique<QRLKeyValueStore>());
    QRLKeyValueStore *store = QRLStore();

    if (!store->read(QStringLiteral("debug")).isValid())
        store->write(QStringLiteral("debug"), false);

    // Registered again on every start while the preference is on; never unregistered here.
    const QVariant login_item = store->read(QStringLiteral("add_as_login_item"));
    if (!login_item.isValid()) {
        store->write(QStringLiteral("add_as_login_item"), true);
        if (add_app_to_login_items)
            add_app_to_login_items();
    } else if (qrl_truthy(login_item)) {
        if (add_app_to_login_items)
            add_app_to_login_items();
    }

    if (!store->read(QStringLiteral("show_desktop_notifications")).isValid())
        store->write(QStringLiteral("show_desktop_notifications"), true);

    // Forwarded ports listen on the loopback address only unless the user shares them.
    if (!store->read(QStringLiteral("share_forwarded_ports")).isValid())
        store->write(QStringLiteral("share_forwarded_ports"), false);

    // The defaults are on disk before anything else runs.
    store->flush();
    QRLSettings();
}
