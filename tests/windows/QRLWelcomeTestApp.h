#pragma once

// For the welcome window tests: the API test app that owns the welcome window controller and
// closes it the way the application controller does.

#include "QRLApiTestFixture.h"
#include "QRLWelcomeWindowController.h"

class QRLWelcomeTestApp : public QRLApiTestApp
{
public:
    void close_welcome_window() override
    {
        ++closings;
        if (welcome_window_controller) {
            welcome_window_controller->close();
            welcome_window_controller.reset();
        }
    }

    std::unique_ptr<QRLWelcomeWindowController> welcome_window_controller;
    int closings = 0;
};
