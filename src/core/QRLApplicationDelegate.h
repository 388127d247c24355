#pragma once

#include <functional>
#include <memory>

// The hooks the start-up routine calls on the application delegate. The app layer registers a
// factory; the start-up routine creates the delegate once the QApplication exists.
class QRLApplicationDelegate
{
public:
    virtual ~QRLApplicationDelegate() = default;
    virtual void application_did_finish_launching() = 0;
    virtual void application_will_terminate() = 0;
};

using QRLApplicationDelegateFactory = std::function<std::unique_ptr<QRLApplicationDelegate>()>;
void qrl_register_app_delegate_factory(QRLApplicationDelegateFactory factory);
QRLApplicationDelegateFactory qrl_app_delegate_factory();
