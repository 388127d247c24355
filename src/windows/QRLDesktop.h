#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QRLBox;

// What the windows and menus ask of the desktop: open a URL in its handler, run a command in a
// terminal, show a message with text to copy, end the application. Every "open" that fails
// says so in a message holding what could not be opened, so the user can open it by hand. One
// instance serves the app; tests give a window their own to see what it asks for.
class QRLDesktop
{
    Q_DECLARE_TR_FUNCTIONS(QRLDesktop)

public:
    virtual ~QRLDesktop() = default;
    // The desktop's handler for the URL; false when none took it.
    virtual bool open_url(const QString &url);
    // `command` in the user's terminal (QRLTerminal); false when no terminal was found.
    virtual bool open_terminal(const QStringList &command);
    // A non-modal message: a title, a sentence, and text the user can select and copy.
    virtual void show_copyable_message(const QString &title, const QString &text,
                                       const QString &copyable);
    // A non-modal question; `yes` runs when the user chooses the `yes_text` button.
    virtual void ask(const QString &title, const QString &text, const QString &yes_text,
                     std::function<void()> yes);
    virtual void terminate_application();
    // A program of the user's, detached from the app; false when it could not be started.
    virtual bool start_program(const QString &program, const QStringList &arguments);

    // A web page; a failure shows its address.
    void open_web_page(const QString &url);
    // The service's web application at `path`, signed in (QRLAPI); a failure shows the page's
    // address without the one-time sign-in token.
    void open_web_app(const QString &path);
    // A folder in the file manager, made first when it does not exist; a failure shows its path.
    void open_folder(const QString &path);
    // A command in a terminal; without one, a message with the command to copy.
    void open_in_terminal(const QStringList &command, const QString &what);
    // The box's workspace in the user's editor (QRLBoxEditor); without one, a message with the
    // box's SSH alias (or the ssh command) to connect an editor by hand.
    void open_in_editor(const QRLBox &box);

    static QRLDesktop *standard();
};
