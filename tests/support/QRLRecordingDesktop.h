#pragma once

// A desktop for window and menu tests: records the URLs it is asked to open, the commands it
// is asked to run in a terminal, the messages it shows and the requests to end the
// application, and does none of them. `handles` decides what the desktop answers to an open.

#include "QRLDesktop.h"

#include <QList>
#include <QStringList>

class QRLRecordingDesktop : public QRLDesktop
{
public:
    struct Message
    {
        QString title, text, copyable;
    };

    bool open_url(const QString &url) override
    {
        opened_urls << url;
        return handles;
    }
    bool open_terminal(const QStringList &command) override
    {
        terminal_commands << command;
        return handles;
    }
    void show_copyable_message(const QString &title, const QString &text,
                               const QString &copyable) override
    {
        messages << Message{title, text, copyable};
    }
    void ask(const QString &title, const QString &text, const QString &yes_text,
             std::function<void()> yes) override
    {
        questions << Message{title, text, yes_text};
        if (answers_yes && yes)
            yes();
    }
    void terminate_application() override { ++terminations; }

    bool handles = true;
    QStringList opened_urls;
    QList<QStringList> terminal_commands;
    QList<Message> messages;
    QList<Message> questions; // copyable: the button that says yes
    bool answers_yes = true;
    int terminations = 0;
};
