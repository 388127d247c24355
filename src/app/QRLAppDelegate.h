#pragma once

#include "QRLApplicationDelegate.h"

#include <memory>

class QRLAppBusService;
class QRLAppController;
class QRLChildRecord;
class QRLControlAdaptor;

// The application's delegate: makes sure this is the session's one instance (QRLAppBusService),
// ends the children a dead instance left, creates the controller once launching has finished,
// adds quarloctl's interface to the instance's bus object (QRLControlAdaptor) and forwards
// termination to the controller. Registered with the start-up routine when the app library is
// linked in.
class QRLAppDelegate : public QRLApplicationDelegate
{
public:
    QRLAppDelegate();
    ~QRLAppDelegate() override;

    void application_did_finish_launching() override;
    void application_will_terminate() override;

    QRLAppController *controller() const { return m_controller.get(); }

private:
    std::unique_ptr<QRLAppBusService> m_bus_service;
    std::unique_ptr<QRLAppController> m_controller;
    std::unique_ptr<QRLChildRecord> m_child_record;
    // On the bus service's object and acting on the controller: declared last, goes first.
    std::unique_ptr<QRLControlAdaptor> m_control;
};
