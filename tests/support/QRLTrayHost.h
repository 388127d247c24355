#pragma once

// QRLTrayHost: a system tray of the XEmbed kind (trayer, a panel at the top right) on a test's
// virtual display, and the X clients a test uses to look at and click what is on that display.
//
//   QRLXvfb xvfb;  xvfb.start();
//   QRLTrayHost tray(xvfb.display());
//   QVERIFY2(tray.start(), qPrintable(tray.error()));
//   QTRY_VERIFY(tray.panel().width() > 10);         // an icon is embedded
//   tray.click(tray.panel().center());

#include <QByteArray>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

class QRLTrayHost
{
public:
    explicit QRLTrayHost(QString display);
    ~QRLTrayHost(); // stops the tray
    QRLTrayHost(const QRLTrayHost &) = delete;
    QRLTrayHost &operator=(const QRLTrayHost &) = delete;

    // Starts trayer and waits until its panel is mapped (it holds the tray selection by then).
    bool start();
    void stop();
    QString error() const { return m_error; }

    // Where the panel is on the screen; null while it shows none. A few pixels wide while empty.
    QRect panel();

    // Runs an X client on the display; its standard output, or a null array when it failed.
    QByteArray x_client(const QString &program, const QStringList &arguments);
    bool click(const QPoint &at);
    bool press_key(const QString &key);
    // The ids of the shown windows of a process (every window Qt makes names its process).
    QList<QByteArray> shown_windows(qint64 pid);
    // Saves a picture of the whole screen (ImageMagick's import); false when it cannot.
    bool screenshot(const QString &png_path);

private:
    QString m_display;
    QProcess m_trayer;
    QString m_error;
};
