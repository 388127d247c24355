#pragma once

// QRLXvfb: a private virtual X display for a test (Xvfb picks a free display number itself).
//
//   QRLXvfb xvfb;
//   if (!xvfb.start())  ... xvfb.error()
//   qputenv("DISPLAY", xvfb.display().toLocal8Bit());

#include <QString>
#include <sys/types.h>

class QRLXvfb
{
public:
    QRLXvfb() = default;
    ~QRLXvfb(); // stops the server
    QRLXvfb(const QRLXvfb &) = delete;
    QRLXvfb &operator=(const QRLXvfb &) = delete;

    // Starts Xvfb with one screen of the given size and waits (at most 20 s) until it accepts
    // clients. False with error() set when it cannot.
    bool start(const QString &screen = QStringLiteral("1024x768x24"));
    void stop();
    QString display() const { return _display; }
    QString error() const { return _error; }

private:
    pid_t _pid = -1;
    QString _display;
    QString _error;
};
