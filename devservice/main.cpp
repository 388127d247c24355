// quarlo-devservice: the local Quarlo service for development, demos and tests.

#include "DevSeed.h"
#include "DevService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Index 1 is written by on_signal() and index 0 is read by the notifier in main(). The pair is
// filled before the handlers are installed, so on_signal() does not meet the -1 values.
int signal_fds[2] = {-1, -1};

// Runs in signal context, where Qt calls, allocation and locks are off limits; write() is one of
// the calls POSIX allows there. The byte only wakes the event loop, and the shutdown itself
// happens in the notifier's slot in main().
void on_signal(int)
{
    // The value does not matter, since the reader discards it; its arrival is the message.
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signal_fds[1], &byte, 1);
}

// On failure *port keeps its old value.
bool parse_port(const QString &text, quint16 *port)
{
    bool ok = false;
    // The range check has to precede the cast: 65536 parses as a uint, but as a quint16 it would
    // become 0, which asks for any free port. Negative numbers and other text already fail in
    // toUInt().
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

// A duration option is a whole number of its unit (milliseconds for the -ms options, seconds for
// the -s ones), from least to most.
template <typename Duration>
bool parse_duration(const QString &text, qint64 least, Duration *duration,
                    qint64 most = std::numeric_limits<int>::max())
{
    bool ok = false;
    // Parsed as 64 bits so that a value past the limit is compared and refused instead of being
    // cut short. With the default limit 2147483647 passes and 2147483648 does not; a number too
    // big for 64 bits fails through ok.
    const qint64 value = text.toLongLong(&ok);
    // Both bounds are inclusive, and *duration is written only once they hold.
    if (!ok || value < least || value > most)
        return false;
    *duration = Duration(value);
    return true;
}

} // namespace

// Works in a fixed order: check the options, prepare the signal socket and handlers, start the
// service, print the ready line, run the event loop. A bad option value, a failed socketpair() or
// a failed start returns 2 before the ready line, so a caller waiting for that line sees either it
// or the exit.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quarlo-devservice"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The local Quarlo service.\n\n"
        "Each running box is a host of its own: its SSH server is reached on a port of "
        "127.0.0.1, and inside the box \"localhost\" is the box (a network and process "
        "namespace per box; the files are this machine's). That needs root. Run as another "
        "user, the service cannot make namespaces and the boxes share this machine's network: "
        "a server in a box then takes this machine's port. The ready line ends with "
        "boxes=own-network or boxes=shared-network accordingly."));
    parser.addHelpOption();
    const QCommandLineOption listen(QStringLiteral("listen"), "Address to listen on.", "address",
                                    "127.0.0.1");
    const QCommandLineOption http_port(QStringLiteral("http-port"), "HTTP port (0: any free port).",
                                       "port", "8977");
    const QCommandLineOption push_port(QStringLiteral("push-port"), "Push port (0: any free port).",
                                       "port", "8978");
    const QCommandLineOption data_dir(QStringLiteral("data-dir"), "Where the state is kept.", "dir",
                                      DevServiceOptions::default_data_dir());
    const QCommandLineOption seed(QStringLiteral("seed"), "Seed JSON for a new data dir.", "file");
    const QCommandLineOption delay(QStringLiteral("box-start-delay-ms"),
                                   "Time a box takes to start.", "ms", "800");
    const QCommandLineOption admin(QStringLiteral("admin-token"), "Admin token (default: random).",
                                   "token");
    const QCommandLineOption token_lifetime(QStringLiteral("sign-in-token-lifetime-ms"),
                                            "How long a web sign-in token stays valid.", "ms",
                                            "60000");
    // The default comes to 2592000 seconds. It is given as text because defaults go through the
    // same parse_duration() call as typed values.
    const QCommandLineOption access_lifetime(QStringLiteral("access-token-lifetime-s"),
                                             "How long an OAuth access token stays valid.",
                                             "seconds", QString::number(30 * 24 * 3600));
    const QCommandLineOption activity(QStringLiteral("push-activity-timeout-s"),
                                      "Activity timeout announced to push clients.", "seconds",
                                      "120");
    const QCommandLineOption grace(QStringLiteral("push-pong-grace-ms"),
                                   "Time an idle, pinged push client has to answer.", "ms",
                                   "30000");
    const QCommandLineOption idle(QStringLiteral("http-idle-timeout-ms"),
                                  "An HTTP connection this long without traffic is closed.", "ms",
                                  "60000");
    const QCommandLineOption request_timeout(
        QStringLiteral("http-request-timeout-ms"),
        "A request must arrive whole (head and body) this long after its first byte; else 408.",
        "ms", "10000");
    const QCommandLineOption max_connections(QStringLiteral("max-connections"),
                                             "Open HTTP connections at most; past this: 503.",
                                             "count", "1024");
    const QCommandLineOption max_per_peer(QStringLiteral("max-connections-per-peer"),
                                          "Open HTTP connections from one address at most.",
                                          "count", "256");
    // Takes no value, unlike the options above, so it is read with isSet().
    const QCommandLineOption quiet(QStringLiteral("quiet"), "Do not print one line per request.");
    parser.addOptions({listen, http_port, push_port, data_dir, seed, delay, admin, token_lifetime,
                       access_lifetime, activity, grace, idle, request_timeout, max_connections,
                       max_per_peer, quiet});
    // Ends the process itself for --help, an unknown option or a missing value, so the code below
    // sees only options the parser accepted.
    parser.process(app);

    // Writes to stderr, which keeps errors apart from the ready line on stdout, and yields the
    // exit status, so main() can write return fail(...).
    auto fail = [](const QString &message) {
        std::fprintf(stderr, "quarlo-devservice: %s\n", qPrintable(message));
        return 2;
    };

    // The first bad value ends the run. The service has not been started at this point, so there
    // is nothing to undo.
    DevServiceOptions options;
    if (!options.listen.setAddress(parser.value(listen)))
        return fail(QStringLiteral("--listen needs an IP address"));
    if (!parse_port(parser.value(http_port), &options.http_port) ||
        !parse_port(parser.value(push_port), &options.push_port))
        return fail(QStringLiteral("ports are numbers from 0 to 65535"));
    bool ok = false;
    // 0 is allowed here and for the sign-in token lifetime; the durations further down start at 1.
    if (!parse_duration(parser.value(delay), 0, &options.box_start_delay))
        return fail(QStringLiteral("--box-start-delay-ms needs a number of milliseconds"));
    if (!parse_duration(parser.value(token_lifetime), 0, &options.sign_in_token_lifetime))
        return fail(QStringLiteral("--sign-in-token-lifetime-ms needs a number of milliseconds"));
    // 100 years are 3153600000 seconds, above the default limit of 2147483647, hence the explicit
    // one. The LL makes the product 64 bits wide; in plain int it would overflow.
    if (!parse_duration(parser.value(access_lifetime), 1, &options.access_token_lifetime,
                        100LL * 365 * 24 * 3600))
        return fail(QStringLiteral(
            "--access-token-lifetime-s needs a number of seconds (at most 100 years)"));
    if (!parse_duration(parser.value(activity), 1, &options.push_activity_timeout))
        return fail(QStringLiteral("--push-activity-timeout-s needs a number of seconds"));
    if (!parse_duration(parser.value(grace), 1, &options.push_pong_grace))
        return fail(QStringLiteral("--push-pong-grace-ms needs a number of milliseconds"));
    if (!parse_duration(parser.value(idle), 1, &options.http_idle_timeout))
        return fail(QStringLiteral("--http-idle-timeout-ms needs a number of milliseconds"));
    if (!parse_duration(parser.value(request_timeout), 1, &options.http_request_timeout))
        return fail(QStringLiteral("--http-request-timeout-ms needs a number of milliseconds"));
    // ok tells text that is no number from a real value; a typed 0 parses well and is refused by
    // the lower bound instead.
    options.http_max_connections = parser.value(max_connections).toInt(&ok);
    if (!ok || options.http_max_connections < 1)
        return fail(QStringLiteral("--max-connections needs a positive number"));
    options.http_max_connections_per_peer = parser.value(max_per_peer).toInt(&ok);
    if (!ok || options.http_max_connections_per_peer < 1)
        return fail(QStringLiteral("--max-connections-per-peer needs a positive number"));
    options.data_dir = parser.value(data_dir);
    options.admin_token = parser.value(admin);
    options.log_requests = !parser.isSet(quiet);
    // Read before the service starts, so a seed file that fails to load ends the run with its own
    // message.
    if (parser.isSet(seed)) {
        QString error;
        if (!DevSeed::read(parser.value(seed), &options.seed, &error))
            return fail(error);
    }

    // Must come before the sigaction() calls: a handler running earlier would write to descriptor
    // -1 and the signal would be lost.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_fds) != 0)
        return fail(QStringLiteral("cannot create the signal pipe"));
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by these signals are resumed where the system supports it, so code
    // elsewhere sees fewer EINTR failures.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a socket whose peer has gone then fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared before the notifier, whose slot refers to it, so it is destroyed after the
    // notifier.
    DevService service;
    QString error;
    if (!service.start(options, &error))
        return fail(error);

    // A signal that arrives during start() is not lost: its byte waits in the socket and activates
    // the notifier once exec() runs.
    QSocketNotifier notifier(signal_fds[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        // Left unread, the byte would keep the descriptor readable and the slot would fire again
        // and again. Each activation takes one byte, so two quick signals can call shutdown()
        // twice.
        [[maybe_unused]] const auto n = ::read(signal_fds[0], &byte, 1);
        service.shutdown();
        // However the push clients behave, exit soon.
        QTimer::singleShot(std::chrono::seconds(3), &app, [] { QCoreApplication::exit(0); });
    });
    // Ends the loop as soon as the service reports that it has stopped; the three-second timer
    // above matters only when this signal is late.
    QObject::connect(&service, &DevService::stopped, &app, [] { QCoreApplication::exit(0); });

    std::printf("%s\n", qPrintable(service.ready_line()));
    // Stdout is buffered in blocks when it is a pipe or a file, so without the flush a parent
    // process could wait for the ready line indefinitely.
    std::fflush(stdout);
    const int code = app.exec();
    // Also reached after a signal has already called shutdown(), so that method has to accept a
    // repeated call.
    service.shutdown();
    return code;
}
