#pragma once

// Which trays the desktop offers now, looked at directly rather than through Qt: Qt decides once
// per process, the first time a tray icon is made or a tray is asked for, whether its icons
// are StatusNotifierItems (a panel's org.kde.StatusNotifierWatcher with a host on the session
// bus) or XEmbed icons, and keeps that choice. Looking here first lets the app make its icon
// only once the tray it should use is there (QRLStatusItem). Main thread.
class QRLTrayProbe
{
public:
    struct Trays
    {
        bool status_notifier = false; // a StatusNotifierItem host (a panel) is on the session bus
        bool xembed = false;          // an XEmbed system tray holds the screen's selection
        bool any() const { return status_notifier || xembed; }
    };

    static Trays look();
    static bool status_notifier_host();
    // The platform's part: the X11 tray selection on Linux, Qt's answer elsewhere.
    static bool xembed_tray();
};
