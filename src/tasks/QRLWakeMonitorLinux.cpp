// Linux: logind announces sleep and wake on the system bus; Qt's network information gives
// reachability.
#include <QtGlobal>
#if defined(Q_OS_LINUX)

#include "QRLLog.h"
#include "QRLWakeMonitor.h"

#include <QDBusConnection>
#include <QNetworkInformation>

namespace {

// Receives logind's PrepareForSleep(bool): true before sleeping, false after waking.
class SleepSignalReceiver : public QObject
{
    Q_OBJECT

public:
    explicit SleepSignalReceiver(QRLWakeMonitor *monitor) : QObject(monitor), m_monitor(monitor) {}

public Q_SLOTS:
    void prepare_for_sleep(bool going_to_sleep)
    {
        if (going_to_sleep)
            return;
        qrl_log("wake monitor: woke from sleep");
        Q_EMIT m_monitor->resumed();
    }

private:
    QRLWakeMonitor *m_monitor;
};

} // namespace

void QRLWakeMonitor::attach_platform()
{
    // A D-Bus signal needs a slot named by its signature; there is no member-pointer form.
    auto *receiver = new SleepSignalReceiver(this);
    QDBusConnection::systemBus().connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
        receiver, SLOT(prepare_for_sleep(bool)));

    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return;
    QNetworkInformation *network = QNetworkInformation::instance();
    // Unknown counts as online: a backend that learns the state after loading is no return.
    const auto online_now = [](QNetworkInformation::Reachability reachability) {
        return reachability == QNetworkInformation::Reachability::Online ||
               reachability == QNetworkInformation::Reachability::Unknown;
    };
    m_online = online_now(network->reachability());
    connect(network, &QNetworkInformation::reachabilityChanged, this,
            [this, online_now](QNetworkInformation::Reachability reachability) {
                const bool online = online_now(reachability);
                const bool came_back =
                    reachability == QNetworkInformation::Reachability::Online && !m_online;
                m_online = online;
                if (came_back) {
                    qrl_log("wake monitor: network reachable again");
                    Q_EMIT resumed();
                }
            });
}

#include "QRLWakeMonitorLinux.moc"

#endif
