#pragma once

#include <QString>

// Every usage event the app sends, in one table (QRLAnalyticsEvent.cpp holds the names the
// analytics service receives). Box events carry {"box_id": id}.
enum class QRLAnalyticsEvent {
    SignedIn,
    OpenedWebsite,
    OpenedFolder,
    OpenedPreferences,
    OpenedShell,
    OpenedWebIde,
    StartedBox,
    RestartedBox,
    ShutDownBox,
    ForcedFileSync,
    SshTunnelEstablished,
    SshTunnelDestroyed,
    FileSyncStartedMonitoring,
    FileSyncStoppedMonitoring,
    FileSyncPerformed,
    GeneratedSshKeyPair,
    RegisteredSshKeyPair,
};

// The event's name on the wire ("Mac App Signed In", ...).
QString qrl_event_name(QRLAnalyticsEvent event);
