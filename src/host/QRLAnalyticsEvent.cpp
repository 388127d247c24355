/*
 * Maps each usage event to the text sent as its name. QRLMixPanel::track calls it for the enum
 * form and passes the text on to the form that takes a name.
 */
#include "QRLAnalyticsEvent.h"

// A plain lookup without state, so it can be called from any thread. The texts are part of the
// data the service receives: an edited one arrives there as a different event.
QString qrl_event_name(QRLAnalyticsEvent event)
{
    switch (event) {
    case QRLAnalyticsEvent::SignedIn:
        return QStringLiteral("Mac App Signed In");
    case QRLAnalyticsEvent::OpenedWebsite:
        return QStringLiteral("Mac App Opened Website");
    case QRLAnalyticsEvent::OpenedFolder:
        return QStringLiteral("Mac App Opened Folder");
    case QRLAnalyticsEvent::OpenedPreferences:
        return QStringLiteral("Mac App Opened Preferences");
    case QRLAnalyticsEvent::OpenedShell:
        return QStringLiteral("Mac App Opened Shell");
    case QRLAnalyticsEvent::OpenedWebIde:
        return QStringLiteral("Mac App Opened Web IDE");
    case QRLAnalyticsEvent::StartedBox:
        return QStringLiteral("Mac App Started Box");
    case QRLAnalyticsEvent::RestartedBox:
        return QStringLiteral("Mac App Restarted Box");
    case QRLAnalyticsEvent::ShutDownBox:
        return QStringLiteral("Mac App Shut Down Box");
    case QRLAnalyticsEvent::ForcedFileSync:
        return QStringLiteral("Mac App Forced File Sync");
    case QRLAnalyticsEvent::SshTunnelEstablished:
        return QStringLiteral("Mac App SSH Tunnel Established");
    case QRLAnalyticsEvent::SshTunnelDestroyed:
        return QStringLiteral("Mac App SSH Tunnel Destroyed");
    case QRLAnalyticsEvent::FileSyncStartedMonitoring:
        return QStringLiteral("Mac App File Sync Started Monitoring");
    case QRLAnalyticsEvent::FileSyncStoppedMonitoring:
        return QStringLiteral("Mac App File Sync Stopped Monitoring");
    case QRLAnalyticsEvent::FileSyncPerformed:
        return QStringLiteral("Mac App File Sync Performed");
    case QRLAnalyticsEvent::GeneratedSshKeyPair:
        return QStringLiteral("Mac App Generated SSH Key Pair");
    case QRLAnalyticsEvent::RegisteredSshKeyPair:
        return QStringLiteral("Mac App Registered SSH Key Pair");
    }
    // Reached only by a value outside the enumerators, which gets a null name. It stands after the
    // switch instead of in a default case, so a compiler can still warn about an enumerator
    // without a name.
    return {};
}
