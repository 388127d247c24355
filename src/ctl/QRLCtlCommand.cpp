/*
 * Turns a quarloctl command line into calls on the control client, text on two streams and an exit
 * status. run() first sorts the arguments into options and words, then picks the command they name
 * and checks the number of words before the client is called. Replies are read as JSON objects,
 * lists or a plain yes or no, and the longer ones have a printing method of their own. A call that
 * fails ends in failed(), which reads the reason the client still holds. Commands that need
 * another program do not start it here: their Result carries the program and its arguments back to
 * the caller.
 */
#include "QRLCtlCommand.h"

#include "QRLControl.h"
#include "QRLControlClient.h"
#include "QRLEditor.h"
#include "QRLPrintable.h"
#include "QRLTerminal.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTextStream>
#include <algorithm>

namespace {

// Names longer than this are cut in the status table (whole in --json).
constexpr qsizetype NAME_COLUMN_MAX = 40;

// "connected: 3000, 8080", "off", "error: Port 3000 is already in use."
QString forwarding_text(const QJsonObject &forwarding)
{
    // A missing "enabled" reads as false, so the empty object that toObject() gives for a box
    // without this member also prints "off".
    if (!forwarding.value(QLatin1String("enabled")).toBool())
        return QStringLiteral("off");
    QStringList ports;
    for (const QJsonValue &port : forwarding.value(QLatin1String("ports")).toArray())
        ports << QString::number(port.toInt());
    const QString error = forwarding.value(QLatin1String("error")).toString();
    // An error takes the place of the port list: with an error set, ports 3000 and 8080 are not
    // shown. With neither error nor ports the bare state is the whole text.
    QString text = forwarding.value(QLatin1String("state")).toString();
    if (!error.isEmpty())
        text += QStringLiteral(": ") + error;
    else if (!ports.isEmpty())
        text += QStringLiteral(": ") + ports.join(QStringLiteral(", "));
    return text;
}

// "monitoring", "error: Lost connection", "waiting: The sync would delete 100 files",
// "monitoring, 2 conflict copies".
QString sync_text(const QJsonObject &sync)
{
    if (!sync.value(QLatin1String("enabled")).toBool())
        return QStringLiteral("off");
    const QString error = sync.value(QLatin1String("error")).toString();
    const QString waiting = sync.value(QLatin1String("waiting_reason")).toString();
    QString text = sync.value(QLatin1String("state")).toString();
    // An error wins over a waiting reason. The result fills one table cell and the caller escapes
    // it, so a line break left in the reason would show up as a literal \n; a space reads better.
    // The reason is copied first because replace() changes the string it is called on.
    if (!error.isEmpty())
        text += QStringLiteral(": ") + error;
    else if (!waiting.isEmpty())
        text +=
            QStringLiteral(": ") + QString(waiting).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const qsizetype conflicts = sync.value(QLatin1String("conflicts")).toArray().size();
    // The count follows whichever text was built above, so an error can read "error: Lost
    // connection, 1 conflict copy". A count of zero adds nothing.
    if (conflicts > 0)
        text += conflicts == 1 ? QStringLiteral(", 1 conflict copy")
                               : QStringLiteral(", %1 conflict copies").arg(conflicts);
    return text;
}

// Gives the last run in the user's local time. A missing or unreadable "last_sync" parses to an
// invalid QDateTime, and that is what "never" stands for.
QString last_sync_text(const QJsonObject &sync)
{
    const QDateTime when =
        QDateTime::fromString(sync.value(QLatin1String("last_sync")).toString(), Qt::ISODate);
    return when.isValid() ? when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                          : QStringLiteral("never");
}

// Accepts a decimal number from 1 to 65535 and writes *port only then. toUInt() clears ok for
// empty text, a minus sign, letters or an overflow; "0" and "65536" convert well but fail the
// range test.
bool parse_port(const QString &text, uint *port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

} // namespace

// Keeps references only, so the client and both streams must outlive this object.
QRLCtlCommand::QRLCtlCommand(QRLControlClient &client, QTextStream &out, QTextStream &err)
    : m_client(client), m_out(out), m_err(err)
{}

// Static, so the text is available without a client. The exit statuses at its end repeat the
// numbers of the Status enum, and the option rules repeat what run() accepts; a change to either
// has to be made here too.
QString QRLCtlCommand::help()
{
    return QStringLiteral(
        "Usage: quarloctl [--json] COMMAND [ARGUMENTS]\n"
        "\n"
        "Controls the running Quarlo app from a terminal.\n"
        "\n"
        "Commands:\n"
        "  status                   Who is signed in, the connection, and each box's state,\n"
        "                           port forwarding, file sync (with its last error, what\n"
        "                           it waits for and its conflict copies) and last sync\n"
        "  start BOX                Start a stopped box\n"
        "  stop BOX                 Shut a running box down\n"
        "  restart BOX              Restart a running box\n"
        "  sync BOX [--wait]        Synchronise the box's folder now; with --wait, return\n"
        "                           when that run has ended (0 synced, 1 failed, 6 waiting\n"
        "                           for your choice, with the reason)\n"
        "  sync BOX --delete        Deletions that wait: delete them on the other side too\n"
        "  sync BOX --restore       Deletions that wait: copy the files back\n"
        "  kept BOX                 What the sync deleted or replaced lately and keeps\n"
        "                           (7 days, on the side it happened on)\n"
        "  put-back BOX PATH...     Put the newest kept version of each file back; the\n"
        "                           next sync takes it to the other side\n"
        "  ssh BOX [COMMAND...]     Log into the box with ssh, as `ssh web.quarlo` does\n"
        "  open BOX                 Open the box's workspace in your editor over SSH\n"
        "  forward BOX add PORT     Forward local PORT to the same port on the box\n"
        "  forward BOX remove PORT  Stop forwarding PORT\n"
        "  ports BOX                The box's forwarded ports, typed and detected in the box\n"
        "\n"
        "BOX is a box's name, its SSH alias (web.quarlo) or its id.\n"
        "\n"
        "Options:\n"
        "  --json      Print the status, the ports or what is kept as JSON (an error too)\n"
        "  -h, --help  Show this help\n"
        "\n"
        "Exit status: 0 done, 1 failed, 2 wrong usage, 3 Quarlo is not running,\n"
        "4 not signed in, 5 no such box, 6 not possible in the box's state.\n");
}

// Reports the client's last failure on the error stream and maps it to an exit status. It reads
// state that the client keeps between calls, so call it right after the call that failed, with no
// other client call in between.
int QRLCtlCommand::failed()
{
    m_err << "quarloctl: " << QRLPrintable::escaped(m_client.error()) << Qt::endl;
    // There is no default label, so a compiler that warns about unhandled enum values can point
    // here when Failure gains one. Failure::Failed leaves the switch and gets the general status
    // below.
    switch (m_client.failure()) {
    case QRLControlClient::Failure::None:
        return OK;
    case QRLControlClient::Failure::NotRunning:
        return NOT_RUNNING;
    case QRLControlClient::Failure::NotSignedIn:
        return NOT_SIGNED_IN;
    case QRLControlClient::Failure::UnknownBox:
        return UNKNOWN_BOX;
    case QRLControlClient::Failure::NotPossible:
        return NOT_POSSIBLE;
    case QRLControlClient::Failure::Failed:
        break;
    }
    return FAILED;
}

// For mistakes found in the arguments, before the client is asked for anything. The message goes
// out as given, followed by the hint, and the result is 2.
int QRLCtlCommand::usage(const QString &message)
{
    m_err << "quarloctl: " << message << Qt::endl << "Try 'quarloctl --help'." << Qt::endl;
    return USAGE;
}

// Prints one table row per box, or the client's object unchanged with --json. Being signed out is
// a valid answer here and returns OK; NOT_SIGNED_IN comes only from a call that failed for that
// reason.
int QRLCtlCommand::print_status(bool json)
{
    const std::optional<QJsonObject> status = m_client.status();
    if (!status) {
        // failed() writes its line to the error stream and supplies the number that the JSON
        // repeats, so the output stream holds nothing but JSON. When the app is not running, the
        // object carries "exit_status": 3 and the process ends with 3 as well.
        const int exit_status = failed();
        // A script reading the output gets an object either way.
        if (json) {
            m_out << QJsonDocument(
                         QJsonObject{{"error", QJsonObject{{"message", m_client.error()},
                                                           {"exit_status", exit_status}}}})
                         .toJson(QJsonDocument::Indented);
            m_out.flush();
        }
        return exit_status;
    }
    if (json) {
        m_out << QJsonDocument(*status).toJson(QJsonDocument::Indented);
        m_out.flush();
        return OK;
    }
    if (!status->value(QLatin1String("signed_in")).toBool()) {
        m_out << "Not signed in." << Qt::endl;
        return OK;
    }
    m_out << "Signed in as "
          << QRLPrintable::escaped(status->value(QLatin1String("user")).toString()) << ", "
          << (status->value(QLatin1String("connected")).toBool()
                  ? "connected."
                  : "not connected (Quarlo cannot reach the service; retrying).")
          << Qt::endl;
    const QJsonArray boxes = status->value(QLatin1String("boxes")).toArray();
    if (boxes.isEmpty()) {
        m_out << "No boxes." << Qt::endl;
        return OK;
    }
    // The heading is an ordinary row, so it counts towards the column widths. Each box row below
    // must have as many cells as it has, because the width list is sized from this row.
    QList<QStringList> rows{{QStringLiteral("BOX"), QStringLiteral("ALIAS"),
                             QStringLiteral("STATE"), QStringLiteral("FORWARDING"),
                             QStringLiteral("SYNC"), QStringLiteral("LAST SYNC")}};
    for (const QJsonValue &value : boxes) {
        const QJsonObject box = value.toObject();
        const QJsonObject sync = box.value(QLatin1String("sync")).toObject();
        // Cells are escaped before they are measured, so a line break in a name cannot split a row
        // and the widths count the escapes as printed. The cut to NAME_COLUMN_MAX keeps one long
        // name from widening the table for all boxes.
        rows.append(
            {QRLPrintable::shortened(box.value(QLatin1String("name")).toString(), NAME_COLUMN_MAX),
             QRLPrintable::shortened(box.value(QLatin1String("alias")).toString(), NAME_COLUMN_MAX),
             QRLPrintable::escaped(box.value(QLatin1String("state")).toString()),
             QRLPrintable::escaped(
                 forwarding_text(box.value(QLatin1String("forwarding")).toObject())),
             QRLPrintable::escaped(sync_text(sync)), last_sync_text(sync)});
    }
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList &row : std::as_const(rows)) {
        for (qsizetype column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row.at(column).size());
    }
    m_out << Qt::endl;
    for (const QStringList &row : std::as_const(rows)) {
        QString line;
        // Two spaces separate the columns: if the longest name is "backend" (7), each name is
        // padded to 9 and "BOX" gets six spaces after it. The last column is not padded, which
        // avoids trailing spaces.
        for (qsizetype column = 0; column < row.size(); ++column)
            line += column + 1 < row.size() ? row.at(column).leftJustified(widths[column] + 2)
                                            : row.at(column);
        m_out << line << Qt::endl;
    }
    return OK;
}

// Blocks in the client until the run has ended, then turns its outcome into a status. An empty
// optional means that the call itself failed; a run that took place and went wrong arrives as a
// RunEnd instead and does not go through failed().
int QRLCtlCommand::sync_and_wait(const QString &box)
{
    const std::optional<QRLControlClient::RunEnd> end = m_client.sync_and_wait(box);
    if (!end)
        return failed();
    if (end->outcome == QLatin1String("synced")) {
        m_out << "Synced." << Qt::endl;
        return OK;
    }
    // Waiting gets its own status, 6, so that a script can tell a sync that needs an answer from
    // one that failed. Any outcome other than "synced" and "waiting" counts as a failure.
    if (end->outcome == QLatin1String("waiting")) {
        m_err << "quarloctl: the sync waits for your choice: " << end->message << Qt::endl;
        return NOT_POSSIBLE;
    }
    m_err << "quarloctl: the sync failed: " << end->message << Qt::endl;
    return FAILED;
}

// Asks the app how the box is reached, then lets QRLEditor pick an editor from that target, the
// app's "editor" value and this process's environment. Nothing is started here; the returned
// command is for the caller to run.
QRLCtlCommand::Result QRLCtlCommand::open(const QString &box)
{
    const std::optional<QJsonObject> target_json = m_client.editor_target(box);
    if (!target_json)
        return {failed()};
    QRLEditor::Target target;
    target.alias = target_json->value(QLatin1String("alias")).toString();
    target.login = target_json->value(QLatin1String("login")).toString();
    for (const QJsonValue &word : target_json->value(QLatin1String("ssh")).toArray())
        target.shell_command << word.toString();
    const std::optional<QRLEditor::Launch> launch =
        QRLEditor::launch_for(target, target_json->value(QLatin1String("editor")).toString(),
                              QProcessEnvironment::systemEnvironment());
    const QString name = target_json->value(QLatin1String("name")).toString();
    // The client call succeeded, so the status is chosen here and not by failed(). The message
    // still gives the user a way in: the SSH alias if the box has one, otherwise the full shell
    // command.
    if (!launch) {
        m_err << "quarloctl: no editor found to open " << name
              << " (VS Code, Zed, JetBrains Gateway, or $EDITOR in the terminal). "
              << (target.alias.isEmpty()
                      ? QStringLiteral("Your editor can reach it with: ") +
                            QRLTerminal::shell_line(target.shell_command)
                      : QStringLiteral("Connect your editor to the SSH host ") + target.alias)
              << Qt::endl;
        return {NOT_POSSIBLE};
    }
    // The program comes first and its arguments follow, the layout the caller expects in exec. An
    // editor that runs in the terminal must take over this process to own the terminal, so
    // detached stays false; one with its own window is started beside it, and only then is
    // "Opening" printed.
    const QStringList command = QStringList{launch->program} + launch->arguments;
    if (launch->in_terminal())
        return {OK, command};
    m_out << "Opening " << name << " in " << QRLEditor::title(launch->editor) << '.' << Qt::endl;
    return {OK, command, true};
}

// Prints the two switches, one line per forward and the ignored ports, or the raw object with
// --json. A forward that has an error is still only a line in the list, so the status remains OK.
int QRLCtlCommand::print_ports(const QString &box, bool json)
{
    const std::optional<QJsonObject> ports = m_client.ports(box);
    if (!ports)
        return failed();
    if (json) {
        m_out << QJsonDocument(*ports).toJson(QJsonDocument::Indented);
        m_out.flush();
        return OK;
    }
    m_out << ports->value(QLatin1String("box")).toString() << ": port forwarding "
          << (ports->value(QLatin1String("enabled")).toBool() ? "on" : "off")
          << ", automatic forwarding "
          << (ports->value(QLatin1String("automatic")).toBool() ? "on" : "off") << Qt::endl;
    const QJsonArray forwards = ports->value(QLatin1String("forwards")).toArray();
    if (forwards.isEmpty())
        m_out << "No forwarded ports." << Qt::endl;
    for (const QJsonValue &value : forwards) {
        const QJsonObject forward = value.toObject();
        const int local = forward.value(QLatin1String("local_port")).toInt();
        const int remote = forward.value(QLatin1String("box_port")).toInt();
        // The box's port is named only if it differs: local 8081 to box port 8080 gives
        // "localhost:8081 -> box port 8080", while 3000 to 3000 gives just "localhost:3000".
        QString line = QStringLiteral("localhost:%1").arg(local);
        if (remote != local)
            line += QStringLiteral(" -> box port %1").arg(remote);
        line += forward.value(QLatin1String("detected")).toBool() ? QStringLiteral("  detected")
                                                                  : QStringLiteral("  added");
        // The last field is the error if there is one, and the forward's state otherwise; the two
        // are never shown together.
        const QString error = forward.value(QLatin1String("error")).toString();
        line += QStringLiteral("  ") +
                (error.isEmpty() ? forward.value(QLatin1String("state")).toString() : error);
        m_out << line << Qt::endl;
    }
    QStringList ignored;
    for (const QJsonValue &port : ports->value(QLatin1String("ignored")).toArray())
        ignored << QString::number(port.toInt());
    if (!ignored.isEmpty())
        m_out << "Never forwarded automatically: " << ignored.join(QStringLiteral(", "))
              << Qt::endl;
    return OK;
}

// Lists the kept files with time, side and path, in the order the client returned them, or prints
// the raw object with --json.
int QRLCtlCommand::print_kept(const QString &box, bool json)
{
    const std::optional<QJsonObject> kept = m_client.kept(box);
    if (!kept)
        return failed();
    if (json) {
        m_out << QJsonDocument(*kept).toJson(QJsonDocument::Indented);
        m_out.flush();
        return OK;
    }
    const QJsonArray files = kept->value(QLatin1String("kept")).toArray();
    const QString name = QRLPrintable::escaped(kept->value(QLatin1String("box")).toString());
    if (files.isEmpty())
        m_out << name << ": nothing deleted or replaced by the sync lately." << Qt::endl;
    for (const QJsonValue &value : files) {
        const QJsonObject file = value.toObject();
        const QDateTime when =
            QDateTime::fromString(file.value(QLatin1String("when")).toString(), Qt::ISODate)
                .toLocalTime();
        // Both side texts are 16 characters wide, which keeps the paths aligned; a reworded one
        // needs the same padding. Any side other than "box" is shown as this computer.
        m_out << when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) << "  "
              << (file.value(QLatin1String("side")).toString() == QLatin1String("box")
                      ? "in the box      "
                      : "on this computer")
              << "  " << QRLPrintable::escaped(file.value(QLatin1String("path")).toString())
              << Qt::endl;
    }
    // A box side that could not be read does not fail the command: what is known has been listed
    // above, the reason goes to the error stream, and the status is still OK.
    const QString box_error = kept->value(QLatin1String("box_error")).toString();
    if (!box_error.isEmpty())
        m_err << "quarloctl: the box's side could not be read: " << QRLPrintable::escaped(box_error)
              << Qt::endl;
    return OK;
}

// Files succeed or fail one by one. With three paths of which one fails, two "Put back" lines go
// to the output, one line with its reason goes to the error stream, and the status is FAILED
// although two files were restored.
int QRLCtlCommand::put_back(const QString &box, const QStringList &paths)
{
    const std::optional<QRLControlClient::PutBack> done = m_client.put_back(box, paths);
    if (!done)
        return failed();
    for (const QString &path : done->restored)
        m_out << "Put back: " << QRLPrintable::escaped(path) << Qt::endl;
    for (const QString &failure : done->failed)
        m_err << "quarloctl: not put back: " << QRLPrintable::escaped(failure) << Qt::endl;
    return done->failed.isEmpty() ? OK : FAILED;
}

// Reads all arguments before acting on any, so "start web --help" prints the help and starts
// nothing. Each path ends in a Result: a bare status converts to one with an empty exec, and only
// ssh and open fill exec in.
QRLCtlCommand::Result QRLCtlCommand::run(const QStringList &arguments)
{
    bool json = false;
    bool wait = false;
    QStringList words;
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        const QString &argument = arguments.at(index);
        // After "ssh BOX" everything belongs to the remote command.
        if (words.size() >= 2 && words.first() == QLatin1String("ssh")) {
            // Takes the rest unparsed, this argument included, so in "ssh web ls --help" the
            // --help goes to ls on the box. An option for quarloctl itself has to stand before the
            // box.
            words << arguments.mid(index);
            break;
        }
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            m_out << help();
            m_out.flush();
            return {};
        }
        // Both options may stand before or after the words. Other arguments with a dash are
        // refused only while fewer than two words are collected: "sync web --delete" keeps
        // --delete as a word for the check further down, and "sync --delete web" is an unknown
        // option.
        if (argument == QLatin1String("--json"))
            json = true;
        else if (argument == QLatin1String("--wait"))
            wait = true;
        else if (argument.startsWith(QLatin1Char('-')) && words.size() < 2)
            return {usage(QStringLiteral("unknown option %1").arg(argument))};
        else
            words << argument;
    }
    if (words.isEmpty())
        return {usage(QStringLiteral("a command is missing"))};
    const QString command = words.takeFirst();

    if (command == QLatin1String("status")) {
        if (!words.isEmpty())
            return {usage(QStringLiteral("status takes no arguments"))};
        return {print_status(json)};
    }
    if (command == QLatin1String("ports")) {
        if (words.size() != 1)
            return {usage(QStringLiteral("ports takes one box"))};
        return {print_ports(words.first(), json)};
    }
    if (command == QLatin1String("kept")) {
        if (words.size() != 1)
            return {usage(QStringLiteral("kept takes one box"))};
        return {print_kept(words.first(), json)};
    }
    // The commands that can print JSON have returned by now, so --json with anything else is
    // refused here before a call could change something.
    if (json)
        return {usage(QStringLiteral("--json goes with status, ports and kept only"))};
    if (wait && command != QLatin1String("sync"))
        return {usage(QStringLiteral("--wait goes with sync only"))};
    // Handled before the answers below, so --wait together with --delete or --restore leaves two
    // words and is refused.
    if (wait) {
        if (words.size() != 1)
            return {usage(QStringLiteral("sync takes one box"))};
        return {sync_and_wait(words.first())};
    }

    // Two words mean a box and an answer. A plain "sync BOX" falls through to the table below, and
    // so does a sync with three or more words, which gets its usage message there.
    if (command == QLatin1String("sync") && words.size() == 2) {
        const QString answer = words.at(1) == QLatin1String("--delete") ? QRLControl::ANSWER_DELETE
                               : words.at(1) == QLatin1String("--restore")
                                   ? QRLControl::ANSWER_RESTORE
                                   : QString();
        // An empty answer marks a second word that is neither of the two options, so a typing
        // mistake never reaches the app as a decision about deletions.
        if (answer.isEmpty())
            return {usage(QStringLiteral("sync takes one box, and --delete or --restore"))};
        return {m_client.answer_sync(words.first(), answer) ? OK : failed()};
    }

    using Call = bool (QRLControlClient::*)(const QString &);
    // These commands share one shape, a box in and a bool out, so each is a name and a pointer to
    // the client method. Another command of that shape needs only a new entry here.
    const QList<std::pair<QString, Call>> box_commands = {
        {QStringLiteral("start"), &QRLControlClient::start},
        {QStringLiteral("stop"), &QRLControlClient::stop},
        {QStringLiteral("restart"), &QRLControlClient::restart},
        {QStringLiteral("sync"), &QRLControlClient::sync}};
    for (const auto &[name, call] : box_commands) {
        if (command != name)
            continue;
        if (words.size() != 1)
            return {usage(QStringLiteral("%1 takes one box").arg(name))};
        // The order is fixed by the conditional operator: failed() runs only after the call
        // returned false, when the client holds the reason for it.
        return {(m_client.*call)(words.first()) ? OK : failed()};
    }

    if (command == QLatin1String("put-back")) {
        if (words.size() < 2)
            return {usage(QStringLiteral("put-back takes a box and the paths to put back"))};
        return {put_back(words.first(), words.mid(1))};
    }

    if (command == QLatin1String("ssh")) {
        if (words.isEmpty())
            return {usage(QStringLiteral("ssh takes a box"))};
        const std::optional<QStringList> login = m_client.ssh_arguments(words.first());
        if (!login)
            return {failed()};
        // Builds ssh, the login arguments from the client, then the remote command. For "ssh web
        // ls -l" the words left are web, ls and -l, so mid(1) passes on "ls -l"; without a command
        // it is empty and ssh opens a login.
        return {OK, QStringList{QStringLiteral("ssh")} + *login + words.mid(1)};
    }

    if (command == QLatin1String("open")) {
        if (words.size() != 1)
            return {usage(QStringLiteral("open takes one box"))};
        return open(words.first());
    }

    if (command == QLatin1String("forward")) {
        uint port = 0;
        // The size is tested first, since at(1) and at(2) need three words. The port is checked
        // before the call, so the client is given only 1 to 65535.
        if (words.size() != 3 ||
            (words.at(1) != QLatin1String("add") && words.at(1) != QLatin1String("remove")))
            return {usage(QStringLiteral("forward takes a box, add or remove, and a port"))};
        if (!parse_port(words.at(2), &port))
            return {usage(QStringLiteral("%1 is not a port (1 to 65535)").arg(words.at(2)))};
        const bool done = words.at(1) == QLatin1String("add")
                              ? m_client.add_forward(words.first(), port)
                              : m_client.remove_forward(words.first(), port);
        return {done ? OK : failed()};
    }
    return {usage(QStringLiteral("unknown command %1").arg(command))};
}
