/*
 * Starts and stops a box's work as the service's switch, the box's state and the connection hold
 * change. Each change leads to changed(), which asks for a settled start or drops it and stops at
 * once.
 */
#include "QRLBoxRunRule.h"

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxServices.h"
#include "QRLConnectionHold.h"
#include "QRLSettledRule.h"

QRLBoxRunRule::QRLBoxRunRule(QRLBoxService *service, QRLBox *box, std::function<void()> start,
                             std::function<void()> stop, QObject *parent)
    : QObject(parent), m_service(service), m_box(box), m_start(std::move(start)),
      m_stop(std::move(stop)), m_settled_start(new QRLSettledRule(
                                   [this] {
                                       // Checked again, as the inputs may have changed since the
                                       // start was requested.
                                       if (holds())
                                           m_start();
                                   },
                                   this))
{
    if (const QRLAppInterface *app = qrl_app())
        m_hold = app->connection_hold();
    const auto rule = [this](const QVariant &, const QRLChange &) { changed(); };
    if (m_service)
        observe(m_service, QStringLiteral("enabled"), rule);
    if (m_box)
        observe(m_box, QStringLiteral("state"), rule);
    if (m_hold)
        observe(m_hold, QStringLiteral("held"), rule);
}

QRLBoxRunRule::~QRLBoxRunRule()
{
    stop_observing_all();
}

bool QRLBoxRunRule::holds() const
{
    return m_service && m_service->enabled() && m_box && m_box->state() == QRLBox::STATE_RUNNING &&
           m_hold && m_hold->held();
}

void QRLBoxRunRule::changed()
{
    if (holds()) {
        m_settled_start->request();
        return;
    }
    m_settled_start->cancel();
    // Runs on each change while the rule fails, whether or not the work had started, so the
    // owner's stop must bear repeats.
    m_stop();
}
