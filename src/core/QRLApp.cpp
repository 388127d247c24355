/*
 * Keeps the installed application in an atomic pointer without owning it.
 */
#include "QRLApp.h"

#include <atomic>

namespace {
std::atomic<QRLAppInterface *> g_app{nullptr};
}

QRLAppInterface *qrl_app()
{
    return g_app.load();
}

void qrl_install_app(QRLAppInterface *app)
{
    g_app.store(app);
}
