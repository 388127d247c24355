/*
 * Sends requests to the desktop through small virtual primitives (open a URL, run a terminal,
 * start a program, show a message) and builds the larger operations on top of them. A larger
 * operation tries its primitive first and, when that returns false, shows a message with the
 * address, path or command to copy. Because they go through the virtuals, overriding open_url
 * changes how web pages, the web app and folders are all opened. The class holds no data of its
 * own, so callers can share the one instance from standard().
 */
#include "QRLDesktop.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxEditor.h"
#include "QRLErrorMessage.h"
#include "QRLKernel.h"
#include "QRLLog.h"
#include "QRLTerminal.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QUrl>

bool QRLDesktop::open_url(const QString &url)
{
    // The leading :: selects the free function; without it this method would call itself without
    // end.
    return ::open_url(url);
}

bool QRLDesktop::open_terminal(const QStringList &command)
{
    return QRLTerminal::run(command);
}

void QRLDesktop::show_copyable_message(const QString &title, const QString &text,
                                       const QString &copyable)
{
    QRLErrorMessage{.title = title, .text = text, .copyable = copyable}.show();
}

void QRLDesktop::ask(const QString &title, const QString &text, const QString &yes_text,
                     std::function<void()> yes)
{
    auto *box = new QMessageBox(QMessageBox::Warning, title, text);
    box->setTextFormat(Qt::PlainText);
    QPushButton *accept = box->addButton(yes_text, QMessageBox::AcceptRole);
    // Cancel is the default button, so pressing Enter on a question that has just appeared does
    // not confirm it.
    box->setDefaultButton(box->addButton(QMessageBox::Cancel));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // buttonClicked reports Cancel too, so the clicked button is compared with `accept` before
    // `yes` runs. An empty `yes` is allowed and makes the question do nothing when accepted.
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [accept, yes = std::move(yes)](QAbstractButton *button) {
                         if (button == accept && yes)
                             yes();
                     });
    box->show();
    box->raise();
    box->activateWindow();
}

void QRLDesktop::terminate_application()
{
    // From an event handler: quit once the current event has been handled.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}

bool QRLDesktop::start_program(const QString &program, const QStringList &arguments)
{
    return QProcess::startDetached(program, arguments);
}

void QRLDesktop::open_web_page(const QString &url)
{
    if (open_url(url))
        return;
    qrl_log(QStringLiteral("desktop: no handler opened ") + url);
    show_copyable_message(tr("Could Not Open the Web Page"),
                          tr("No web browser opened this address. Copy it into your browser:"),
                          url);
}

void QRLDesktop::open_web_app(const QString &path)
{
    // qrl_app() can be null, and so can its API object; in both cases the request is dropped
    // without a message.
    QRLAPI *api = qrl_app() ? qrl_app()->api() : nullptr;
    if (!api)
        return;
    // The sign-in token costs a request: not on the main thread.
    concurrent_queue([this, api = QPointer<QRLAPI>(api), path] {
        // The API object may be deleted between queueing and running this; the QPointer then reads
        // as null and nothing is opened.
        if (!api)
            return;
        // The signed-in URL goes to the opener callback alone. The failure callback receives a
        // separate address, and that one is what the message shows.
        api->sign_in_to_quarlo_web_app_and_open(
            path, [this](const QString &url) { return open_url(url); },
            [this](const QString &address, const QString &reason) {
                qrl_log(QStringLiteral("desktop: web app not opened: ") + reason);
                show_copyable_message(tr("Could Not Open the Web Page"),
                                      tr("%1 Copy the address into your browser (you may need to "
                                         "sign in):")
                                          .arg(reason),
                                      address);
            });
    });
}

void QRLDesktop::open_folder(const QString &path)
{
    // mkpath also succeeds for a folder that already exists. Its result is not checked: a folder
    // that could not be made is still handed to open_url.
    QDir().mkpath(path);
    if (open_url(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)))
        return;
    qrl_log(QStringLiteral("desktop: no file manager opened ") + path);
    show_copyable_message(tr("Could Not Open the Folder"),
                          tr("No file manager opened this folder. Its path:"),
                          QDir::toNativeSeparators(path));
}

void QRLDesktop::open_in_terminal(const QStringList &command, const QString &what)
{
    if (open_terminal(command))
        return;
    // `what` completes the sentence, while the command list is joined into one line that can be
    // pasted into a shell.
    show_copyable_message(tr("No Terminal Found"),
                          tr("No terminal program was found to open %1. Run this "
                             "command in a terminal, or name your terminal in the "
                             "TERMINAL environment variable:")
                              .arg(what),
                          QRLTerminal::shell_line(command));
}

void QRLDesktop::open_in_editor(const QRLBox &box)
{
    const QRLEditor::Target target = QRLBoxEditor::target_of(box);
    const std::optional<QRLEditor::Launch> launch = QRLBoxEditor::launch_for(box);
    // An editor that runs in a terminal ends here whether or not it starts: open_in_terminal shows
    // its own message on failure. The program goes in front of its arguments to form one command
    // list.
    if (launch && launch->in_terminal())
        return open_in_terminal(QStringList{launch->program} + launch->arguments,
                                tr("an editor on %1").arg(box.name()));
    if (launch && start_program(launch->program, launch->arguments))
        return;
    // From here on, a set `launch` means an editor was found but did not start, and an empty one
    // means none was found. The sentence below is chosen by the same test.
    if (launch)
        qrl_log(QStringLiteral("desktop: editor did not start: ") + launch->program);
    const QString sentence =
        launch ? tr("%1 did not start.").arg(QRLEditor::title(launch->editor))
               : tr("No editor that opens a box over SSH was found (VS Code, Zed, JetBrains "
                    "Gateway, or $EDITOR for one in the terminal).");
    // An SSH alias is offered when the target has one; otherwise the full ssh command is shown.
    if (!target.alias.isEmpty())
        show_copyable_message(tr("No Editor Found"),
                              sentence + QLatin1Char(' ') +
                                  tr("Connect your editor to this SSH host:"),
                              target.alias);
    else
        show_copyable_message(
            tr("No Editor Found"),
            sentence + QLatin1Char(' ') +
                tr("Your editor can reach %1 with this ssh command:").arg(box.name()),
            QRLTerminal::shell_line(target.shell_command));
}

QRLDesktop *QRLDesktop::standard()
{
    // Created on the first call and kept until the program exits; callers must not delete it.
    static QRLDesktop desktop;
    return &desktop;
}
