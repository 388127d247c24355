#pragma once

#include <QString>
#include <QStringList>

class QRLControlClient;
class QTextStream;

// The quarloctl command line: parses the arguments, makes the calls on the running app and
// prints what a user reads (or JSON with --json). `quarloctl ssh` does not run ssh itself: it
// hands back the command line for main() to execute in its place; `quarloctl open` chooses the
// editor with quarloctl's own environment (PATH, $EDITOR) and hands it back the same way.
class QRLCtlCommand
{
public:
    // Exit statuses, as the help text lists them.
    enum Status {
        OK = 0,
        FAILED = 1,
        USAGE = 2,
        NOT_RUNNING = 3,
        NOT_SIGNED_IN = 4,
        UNKNOWN_BOX = 5,
        NOT_POSSIBLE = 6,
    };

    struct Result
    {
        Result(int exit_status = OK, QStringList program = {}, bool detach = false)
            : status(exit_status), exec(std::move(program)), detached(detach)
        {}
        int status;
        QStringList exec; // for ssh: the program and its arguments to execute now
        bool detached;    // exec is started beside quarloctl (an editor's window), not in its place
    };

    QRLCtlCommand(QRLControlClient &client, QTextStream &out, QTextStream &err);

    // `arguments` without the program name.
    Result run(const QStringList &arguments);

    static QString help();

private:
    int failed();
    int usage(const QString &message);
    int print_status(bool json);
    Result open(const QString &box);
    int sync_and_wait(const QString &box);
    int print_ports(const QString &box, bool json);
    int print_kept(const QString &box, bool json);
    int put_back(const QString &box, const QStringList &paths);

    QRLControlClient &m_client;
    QTextStream &m_out;
    QTextStream &m_err;
};
