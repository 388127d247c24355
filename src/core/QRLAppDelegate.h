#pragma once

#include <functional>
#include <memory>

// The hooks the start-up routine calls on the application delegate. The app layer registers a
// factory; the start-up routine creates the delegate once the QApplication exists.
class QRLAppDelegate
{
public:
    virtual ~QRLAppDelegate() = default;
    virtual void application_did_finish_launching() = 0;
    virtual void application_will_terminate() = 0;
};

using QRLAppDelegateFactory = std::function<std::unique_ptr<QRLAppDelegate>()>;
void qrl_register_app_delegate_factory(QRLAppDelegateFactory factory);
QRLAppDelegateFactory qrl_app_delegate_factory();
