#pragma once

#include "QRLAppDelegate.h"

#include <memory>

class QRLAutomation;

// The test build's delegate: the product's, plus the automation handle once the controller
// exists (see QRLAutomation). The handle goes before the controller.
class QRLAutomatedAppDelegate : public QRLAppDelegate
{
public:
    QRLAutomatedAppDelegate();
    ~QRLAutomatedAppDelegate() override;

    void application_did_finish_launching() override;

private:
    std::unique_ptr<QRLAutomation> m_automation;
};
