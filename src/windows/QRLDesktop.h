#pragma once

#include <QString>

// What the windows ask of the desktop: open a URL in its handler, end the application. One
// instance serves the app; tests give a window their own to see what it asks for.
class QRLDesktop
{
public:
    virtual ~QRLDesktop() = default;
    virtual void open_url(const QString &url);
    virtual void terminate_application();

    static QRLDesktop *standard();
};
