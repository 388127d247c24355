#pragma once

#include "QRLApplicationDelegate.h"

#include <memory>

class QRLAppController;

// The application's delegate: creates the controller once launching has finished and forwards
// termination to it. Registered with the start-up routine when the app library is linked in.
class QRLAppDelegate : public QRLApplicationDelegate
{
public:
    QRLAppDelegate();
    ~QRLAppDelegate() override;

    void application_did_finish_launching() override;
    void application_will_terminate() override;

    QRLAppController *controller() const { return m_controller.get(); }

private:
    std::unique_ptr<QRLAppController> m_controller;
};
