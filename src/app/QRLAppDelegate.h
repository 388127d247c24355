#pragma once

#include "QRLApplicationDelegate.h"

#include <QObject>
#include <memory>

class QRLAppController;
class QRLAutomation;

// The application's delegate: creates the controller once launching has finished and forwards
// termination to it; opens the automation handle when the environment asks for one
// (QUARLO_AUTOMATION, see QRLAutomation). Registered with the start-up routine when the app library
// is linked in.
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
    std::unique_ptr<QRLAutomation> m_automation; // declared after it: goes before the controller
    std::unique_ptr<QObject> m_control;          // quarloctl's interface on the session bus
};
