/*
 * Holds one delegate factory in a function-local static, so it exists even if registration happens
 * during static initialisation.
 */
#include "QRLAppDelegate.h"

namespace {
QRLAppDelegateFactory &factory_slot()
{
    static QRLAppDelegateFactory factory;
    return factory;
}
} // namespace

void qrl_register_app_delegate_factory(QRLAppDelegateFactory factory)
{
    factory_slot() = std::move(factory);
}

QRLAppDelegateFactory qrl_app_delegate_factory()
{
    return factory_slot();
}
