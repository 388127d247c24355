#pragma once

// A desktop for window and menu tests: records the URLs it is asked to open and the requests to
// end the application, and does neither.

#include "QRLDesktop.h"

#include <QStringList>

class QRLRecordingDesktop : public QRLDesktop
{
public:
    void open_url(const QString &url) override { opened_urls << url; }
    void terminate_application() override { ++terminations; }

    QStringList opened_urls;
    int terminations = 0;
};
