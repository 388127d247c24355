#include "QRLConnectionHold.h"

QRLConnectionHold::QRLConnectionHold(std::chrono::milliseconds grace, QObject *parent)
    : QObject(parent), m_timer(this)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(grace);
    connect(&m_timer, &QTimer::timeout, this, [this] { set(false, false); });
}

void QRLConnectionHold::update(bool user_known, bool connected)
{
    if (connected && user_known) {
        m_timer.stop();
        set(true, false);
    } else if (!user_known || !m_held) {
        // Signed out, or never connected since: nothing to ride out.
        m_timer.stop();
        set(false, false);
    } else {
        // The outage is timed from its start: later changes within it do not extend it.
        if (!m_timer.isActive())
            m_timer.start();
        set(true, true);
    }
}

void QRLConnectionHold::set(bool held, bool outage)
{
    m_held = held;
    Q_EMIT held_changed();
    m_outage = outage;
    Q_EMIT outage_changed();
}
