/*
 * Runs the base launch first, then asks for a handle with controller(); the member stays null when
 * automation is off.
 */
#include "QRLAutomatedAppDelegate.h"

#include "QRLAutomation.h"

QRLAutomatedAppDelegate::QRLAutomatedAppDelegate() = default;

QRLAutomatedAppDelegate::~QRLAutomatedAppDelegate()
{
    m_automation.reset();
}

void QRLAutomatedAppDelegate::application_did_finish_launching()
{
    QRLAppDelegate::application_did_finish_launching();
    m_automation = QRLAutomation::from_environment(controller());
}
