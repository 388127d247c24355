#include "QRLApplicationDelegate.h"
#include "QRLAutomatedAppDelegate.h"
#include "QRLStartup.h"

// The app as installed, plus the automation handle the end-to-end test drives it through.
int main(int argc, char *argv[])
{
    // Replaces the product's delegate, which the app library registered before main().
    qrl_register_app_delegate_factory([] { return std::make_unique<QRLAutomatedAppDelegate>(); });
    return qrl_startup(argc, argv);
}
