/*
 * Runs one quarloctl command and then either exits with its status, starts a program beside
 * itself, or becomes that program.
 */
#include "QRLAppBus.h"
#include "QRLControlClient.h"
#include "QRLCtlCommand.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QRLAppBus::register_types(); // before the bus starts its thread
    QTextStream out(stdout);
    QTextStream err(stderr);
    QRLControlClient client;
    QRLCtlCommand command(client, out, err);
    const QRLCtlCommand::Result result = command.run(app.arguments().mid(1));
    // Must come before execvp(), which replaces the process without running destructors, so
    // buffered output would be lost.
    out.flush();
    if (result.exec.isEmpty())
        return result.status;
    if (result.detached) {
        if (QProcess::startDetached(result.exec.first(), result.exec.mid(1)))
            return result.status;
        err << "quarloctl: cannot run " << result.exec.first() << Qt::endl;
        return QRLCtlCommand::FAILED;
    }

    // ssh takes over the terminal: this process becomes it.
    std::vector<QByteArray> encoded;
    for (const QString &argument : result.exec)
        encoded.push_back(QFile::encodeName(argument));
    std::vector<char *> pointers;
    // Pointers are taken by reference and only once the list is complete, so they stay valid until
    // execvp(). The array must end with a null pointer.
    for (QByteArray &argument : encoded)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    ::execvp(pointers.front(), pointers.data());
    // Reached only if execvp() failed; on success the new program's exit status is what the shell
    // sees.
    err << "quarloctl: cannot run " << result.exec.first() << ": " << std::strerror(errno)
        << Qt::endl;
    return QRLCtlCommand::FAILED;
}
