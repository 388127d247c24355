/*
 * Stores the delegate factory: a later registration replaces the earlier one, and the getter
 * returns a copy, empty before registration.
 */
#include "QRLApplicationDelegate.h"

namespace {
QRLApplicationDelegateFactory &factory_slot()
{
    static QRLApplicationDelegateFactory factory;
    return factory;
}
} // namespace

void qrl_register_app_delegate_factory(QRLApplicationDelegateFactory factory)
{
    factory_slot() = std::move(factory);
}

QRLApplicationDelegateFactory qrl_app_delegate_factory()
{
    return factory_slot();
}
