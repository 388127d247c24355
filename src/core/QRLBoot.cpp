#include "QRLBoot.h"

#include "QRLKeyValueStore.h"
#include "QRLPreferences.h"
#include "QRLSettings.h"

void qrl_boot_environment(const std::function<void()> &add_app_to_login_items)
{
    qrl_install_store(std::make_unique<QRLKeyValueStore>());
    // Registered on the first start and again on every start while the preference is on;
    // never unregistered here.
    const QVariant login_item = QRLPreferences::stored(QRLPreferences::AddAsLoginItem);
    QRLPreferences::apply_defaults();
    if ((!login_item.isValid() || qrl_truthy(login_item)) && add_app_to_login_items)
        add_app_to_login_items();

    // The defaults are on disk before anything else runs.
    qrl_store()->flush();
    qrl_settings();
}
