/*
 * Drives real ssh, unison and sshd processes against DevBoxServers and judges the outcome by exit
 * codes, files on disk, refused ports and the contents of /proc. The key pairs are made once for
 * the whole run, while init() gives each test row a new data directory and service, which
 * cleanup() tears down again. A typical test stores the accepted keys, starts a box, then logs in
 * through ssh() or a background QProcess kept in m_clients. The same executable also plays a
 * second role: with a certain environment variable set, the constructor runs a box of its own and
 * never reaches the tests.
 */
#include "DevBoxServers.h"
#include "QRLBoxEchoServer.h"
#include "QRLProcessTable.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

// Real OpenSSH servers, driven by the real ssh client, ssh-keyscan and unison.

namespace {

// The output is stdout and stderr merged; after a timeout it holds whatever came before the
// process was killed.
struct Run
{
    int exit_code = -1; // -1: did not finish in time or could not start
    QByteArray output;
};

// Runs a program to its end with blocking waits, so the test's event loop does not turn meanwhile.
// A slow call can take up to 10 seconds to start, timeout_ms to run and 5 more to be reaped after
// the kill.
Run run(const QString &program, const QStringList &args, int timeout_ms = 30000,
        const QByteArray &input = {}, const QProcessEnvironment &env = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // An empty environment means "inherit ours". A caller that wants to change one variable must
    // start from systemEnvironment(), or the program would run without PATH and the rest.
    if (!env.isEmpty())
        process.setProcessEnvironment(env);
    process.start(program, args);
    Run result;
    if (!process.waitForStarted(10000))
        return result;
    if (!input.isEmpty())
        process.write(input);
    // Sends end of file once the pending input is written. A program that reads its stdin to the
    // end, such as a login shell or ssh -W, would otherwise wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(5000);
        result.output = process.readAll();
        return result;
    }
    result.output = process.readAll();
    // A process ended by a signal has no meaningful exit code, so it keeps -1 and can match
    // neither 0 nor the 255 that ssh gives for a refused login.
    if (process.exitStatus() == QProcess::NormalExit)
        result.exit_code = process.exitCode();
    return result;
}

// Cuts the client off from the user's own setup. IdentitiesOnly keeps an agent's keys from being
// offered, which could let a login through that should fail, and BatchMode turns prompts into
// failures instead of hangs. Known hosts go to /dev/null because host keys differ from test to
// test on reused port numbers. LogLevel=ERROR keeps the notice about a newly added host out of the
// merged output, which some tests compare exactly.
QStringList ssh_options(quint16 port, const QString &key)
{
    return {QStringLiteral("-F"), QStringLiteral("/dev/null"),
            QStringLiteral("-p"), QString::number(port),
            QStringLiteral("-i"), key,
            QStringLiteral("-o"), QStringLiteral("IdentitiesOnly=yes"),
            QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"),
            QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=/dev/null"),
            QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
            QStringLiteral("-o"), QStringLiteral("ConnectTimeout=20"),
            QStringLiteral("-o"), QStringLiteral("LogLevel=ERROR")};
}

// True only when the connection is actively refused. A successful connection and a timeout both
// give false, so a port that merely stopped answering does not count as closed.
bool port_refuses(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.waitForConnected(5000);
    return socket.error() == QAbstractSocket::ConnectionRefusedError;
}

// Processes whose command line contains marker.
QList<qint64> processes_with(const QByteArray &marker)
{
    // The marker must not be empty: an empty one is contained in any command line, and cleanup()
    // kills what this returns.
    QList<qint64> found;
    for (const qint64 pid : QRLProcessTable::pids()) {
        // This test program must never appear in the list, since cleanup() sends SIGKILL to the
        // pids in it.
        if (pid == QCoreApplication::applicationPid())
            continue;
        // A process can vanish between the listing and this read. The open then fails and the pid
        // is left out, and alive() is asked last for the same reason.
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(marker) &&
            QRLProcessTable::alive(pid))
            found.append(pid);
    }
    return found;
}

// The command line of `sleep <seconds>` run in a box (not the ssh client that asked for it).
QByteArray box_sleep(const char *seconds)
{
    // Arguments in /proc are separated by NUL bytes, so "4711" gives sleep\0 4711\0 without the
    // space. The ssh client and the shell carry "exec sleep 4711" inside one argument, with a
    // space, and do not match. The NULs are appended as characters because a C string would end at
    // them.
    return QByteArray("sleep") + '\0' + QByteArray(seconds) + '\0';
}

} // namespace

// Qt Test calls initTestCase() once and init() and cleanup() around each row. A slot ending in
// _data supplies the rows for the test it is named after.
class tst_DevBoxServers : public QObject
{
    Q_OBJECT

public:
    tst_DevBoxServers();

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void authorized_keys_decide_logins();
    void session_starts_in_box_home_data();
    void session_starts_in_box_home();
    void local_forward_carries_bytes();
    void boxes_are_hosts_of_their_own();
    void unison_syncs_both_ways();
    void stop_closes_port_and_sessions();
    void kill_leaves_nothing_running();
    void outside_crash_is_reported();
    void restart_keeps_host_key_and_port();
    void busy_preferred_port_gives_another();
    void servers_die_with_the_service_data();
    void servers_die_with_the_service();
    void private_data_dir_is_reachable_data();
    void private_data_dir_is_reachable();
    void unusable_data_dir_is_an_error_data();
    void unusable_data_dir_is_an_error();

private:
    QString make_key(const QString &name);
    quint16 start_box(int box_id, quint16 preferred = 0);
    // The defaults fit a short command without input; see the definition for what an empty command
    // does.
    Run ssh(quint16 port, const QString &key, const QString &command, int timeout_ms = 30000,
            const QByteArray &input = {});
    QString public_key(const QString &key);
    QList<quint16> serve_in_box(quint16 ssh_port, const QList<quint16> &ports,
                                const QString &greeting = QStringLiteral("hello from the box"));

    // Lives as long as the test object, apart from the per-test data directory, so the keys
    // outlast init() and cleanup(). Being separate also means that an ssh client's command line,
    // which names a key file, does not contain the data directory's path.
    QTemporaryDir m_keys_dir;
    QString m_key_a;
    QString m_key_b;
    // Declared before m_boxes so that it is destroyed after it: the servers must be stopped before
    // their directory is removed.
    std::unique_ptr<QTemporaryDir> m_data_dir;
    std::unique_ptr<DevBoxServers> m_boxes;
    // Owned here. Background clients are appended as soon as they are created, so a test that
    // returns early from a failed check still has them ended and deleted by cleanup().
    QList<QProcess *> m_clients;
};

tst_DevBoxServers::tst_DevBoxServers()
{
    // Started by servers_die_with_the_service as a stand-in service: runs one box that accepts
    // the given key, prints its server's pid and port, then waits to be killed.
    const QString helper_dir = qEnvironmentVariable("QUARLO_BOXES_HELPER_DIR");
    // In a normal run the variable is not set and construction ends here.
    if (helper_dir.isEmpty())
        return;
    // Any value other than "own", including an unset variable, selects the shared network.
    DevBoxServers boxes(helper_dir, qEnvironmentVariable("QUARLO_BOXES_HELPER_NETWORK") == "own"
                                        ? DevBoxHost::Network::Own
                                        : DevBoxHost::Network::Shared);
    QString error;
    boxes.set_authorized_keys(1, {qEnvironmentVariable("QUARLO_BOXES_HELPER_KEY")});
    const quint16 port = boxes.start(1, 0, &error);
    // One line of three fields, for example "1234 40022 ok", which the parent splits at spaces. On
    // failure the port is 0 and the error text stands in place of "ok", so the parent's comparison
    // fails and shows its first word.
    std::printf("%lld %d %s\n", boxes.server_pid(1), int(port), port ? "ok" : qPrintable(error));
    // Stdout is a pipe here and therefore fully buffered; without the flush the line would stay in
    // this process during the sleep and the parent would time out. The sleep also bounds how long
    // a helper can linger if nobody kills it, and _exit leaves without running destructors.
    std::fflush(stdout);
    ::sleep(120);
    ::_exit(0);
}

void tst_DevBoxServers::initTestCase()
{
    // A skip in initTestCase() skips all tests of the class, so a machine without these tools
    // reports skips rather than failures.
    for (const char *program : {"ssh", "ssh-keygen", "ssh-keyscan", "unison"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps)")
                                 .arg(QString::fromLatin1(program))));
    }
    if (!QFileInfo(QStringLiteral("/usr/sbin/sshd")).isExecutable())
        QSKIP("openssh-server is not installed (scripts/install-deps)");
    QVERIFY(m_keys_dir.isValid());
    m_key_a = make_key(QStringLiteral("a"));
    m_key_b = make_key(QStringLiteral("b"));
}

void tst_DevBoxServers::init()
{
    // A new directory per row means that no host key, pid file or authorized key carries over from
    // the test before.
    m_data_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data_dir->isValid());
    // No network kind is passed, so the service picks one itself; tests that depend on it ask
    // network() and skip or adapt.
    m_boxes = std::make_unique<DevBoxServers>(m_data_dir->path());
}

// Runs after failed tests too. The order matters: clients first, then the servers, then a search
// for leftovers, and the directory last because its path is what the search looks for.
void tst_DevBoxServers::cleanup()
{
    for (QProcess *client : std::as_const(m_clients)) {
        client->kill();
        client->waitForFinished(5000);
        delete client;
    }
    m_clients.clear();
    m_boxes.reset(); // stops every server
    if (m_data_dir) {
        // No server of this test may survive it.
        const QByteArray marker = QFile::encodeName(m_data_dir->path());
        // Leftovers are recognised by the data directory's path in their command line, encoded to
        // the bytes that /proc shows. They are killed so that they cannot disturb later tests.
        for (qint64 pid : processes_with(marker))
            ::kill(pid_t(pid), SIGKILL);
        QVERIFY2(processes_with(marker).isEmpty(), "a box process outlived the test");
    }
    m_data_dir.reset();
}

// Writes the private key to the returned path and the public one beside it with .pub added. The
// empty passphrase is needed because BatchMode forbids asking for one. A failure only warns, and
// the path is returned all the same.
QString tst_DevBoxServers::make_key(const QString &name)
{
    const QString path = m_keys_dir.filePath(name);
    const Run keygen = run(QStringLiteral("ssh-keygen"),
                           {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                            QStringLiteral("-N"), QString(), QStringLiteral("-C"),
                            QStringLiteral("test key %1").arg(name), QStringLiteral("-f"), path});
    if (keygen.exit_code != 0)
        qWarning() << "ssh-keygen failed:" << keygen.output;
    return path;
}

// Returns the single line as authorized_keys takes it, without the newline, or an empty string if
// the file cannot be read.
QString tst_DevBoxServers::public_key(const QString &key)
{
    QFile file(key + QStringLiteral(".pub"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// Returns 0 on failure after logging the reason, so callers must check the port before using it.
// With preferred left at 0 the test has no wish for a certain port.
quint16 tst_DevBoxServers::start_box(int box_id, quint16 preferred)
{
    QString error;
    const quint16 port = m_boxes->start(box_id, preferred, &error);
    if (port == 0)
        qWarning() << "start failed:" << error;
    return port;
}

// Starts an echo server inside the box through ssh and returns the ports it listens on, or an
// empty list on failure. The box must already accept key a. The ssh process stays in m_clients, so
// the server is up until the test ends.
QList<quint16> tst_DevBoxServers::serve_in_box(quint16 ssh_port, const QList<quint16> &ports,
                                               const QString &greeting)
{
    auto *server = new QProcess;
    m_clients.append(server);
    server->start(
        QStringLiteral("ssh"),
        QRLBoxEchoServer::ssh_arguments(m_key_a, ssh_port, m_boxes->login_name(), ports, greeting));
    // Waits for the first output line but gives up early if ssh exits. Both cases end the wait, so
    // canReadLine() is asked again to tell them apart.
    if (!QTest::qWaitFor(
            [&] { return server->canReadLine() || server->state() == QProcess::NotRunning; },
            30000) ||
        !server->canReadLine()) {
        qWarning() << "the server in the box did not start:" << server->readAllStandardError();
        return {};
    }
    QList<quint16> listening;
    // The server's first line lists its ports: "3000 41234" becomes {3000, 41234}. This is how a
    // caller that asked for port 0 learns the real one.
    for (const QByteArray &port : server->readLine().trimmed().split(' '))
        listening.append(quint16(port.toUInt()));
    return listening;
}

// The exit code is that of the remote command, or 255 when ssh itself fails, as for a refused key.
// An empty command asks for a login shell, which then takes its commands from input.
Run tst_DevBoxServers::ssh(quint16 port, const QString &key, const QString &command, int timeout_ms,
                           const QByteArray &input)
{
    QStringList args = ssh_options(port, key);
    args << m_boxes->login_name() + QStringLiteral("@127.0.0.1");
    if (!command.isEmpty())
        args << command;
    return run(QStringLiteral("ssh"), args, timeout_ms, input);
}

void tst_DevBoxServers::authorized_keys_decide_logins()
{
    // A valid key behind an options prefix. Key b as such is good, so its refusal below can only
    // come from the prefix.
    const QString junk_with_options = QStringLiteral("command=\"true\" ") + public_key(m_key_b);
    QVERIFY(m_boxes->set_authorized_keys(
        1, {QStringLiteral("not a key"), junk_with_options, public_key(m_key_a)}));
    const quint16 port = start_box(1);
    QVERIFY(port != 0);
    QVERIFY(m_boxes->is_running(1));
    QCOMPARE(m_boxes->port(1), port);

    const Run a = ssh(port, m_key_a, QStringLiteral("true"));
    QVERIFY2(a.exit_code == 0, a.output.constData());
    // Key b came only with an options prefix, which is left out.
    QCOMPARE(ssh(port, m_key_b, QStringLiteral("true")).exit_code, 255);

    // New keys count at once, without a restart.
    QVERIFY(m_boxes->set_authorized_keys(1, {public_key(m_key_b)}));
    // The same server now accepts b and refuses a, so the new list replaces the old one rather
    // than adding to it. The unchanged port checked at the end fits a server that was not
    // restarted.
    const Run b = ssh(port, m_key_b, QStringLiteral("true"));
    QVERIFY2(b.exit_code == 0, b.output.constData());
    QCOMPARE(ssh(port, m_key_a, QStringLiteral("true")).exit_code, 255);
    QCOMPARE(m_boxes->port(1), port);
}

void tst_DevBoxServers::session_starts_in_box_home_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("input");
    // Two ways into a session: a command given to ssh, and no command, where the login shell reads
    // the same lines from stdin and must be told to exit.
    QTest::addRow("command") << QStringLiteral("pwd; echo \"$HOME\"") << QByteArray();
    QTest::addRow("login shell") << QString() << QByteArray("pwd; echo \"$HOME\"; exit\n");
}

void tst_DevBoxServers::session_starts_in_box_home()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, input);
    QVERIFY(m_boxes->set_authorized_keys(1, {public_key(m_key_a)}));
    const quint16 port = start_box(1);
    QVERIFY(port != 0);

    const Run session = ssh(port, m_key_a, command, 30000, input);
    QVERIFY2(session.exit_code == 0, session.output.constData());
    // The temporary directory may be reached through a symbolic link, so the expected path is
    // resolved before it is compared with what the shell prints.
    const QString home = QFileInfo(m_boxes->home_dir(1)).canonicalFilePath();
    QVERIFY(QFileInfo(home + QStringLiteral("/workspace")).isDir());
    const QStringList lines =
        QString::fromUtf8(session.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Only the last two lines count, pwd and then HOME, because a login shell may print other text
    // first.
    QVERIFY2(lines.size() >= 2, session.output.constData());
    QCOMPARE(lines.at(lines.size() - 2), home);
    QCOMPARE(lines.last(), home);
}

void tst_DevBoxServers::local_forward_carries_bytes()
{
    QVERIFY(m_boxes->set_authorized_keys(1, {public_key(m_key_a)}));
    const quint16 port = start_box(1);
    QVERIFY(port != 0);

    quint16 local_port = 0;
    {
        // Binding to port 0 makes the system choose a free port; the probe gives it up at the end
        // of this block so that ssh can bind it.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        local_port = probe.serverPort();
    }
    // An echo server in the box: on the same port as the forward where the box has a network
    // of its own.
    const bool own = m_boxes->network() == DevBoxHost::Network::Own;
    // With its own network, the box can listen on the very number that ssh binds on this side,
    // which shows the two loopbacks are apart. In a shared network the two would collide, so 0
    // lets the system choose another.
    const QList<quint16> box_ports = serve_in_box(port, {quint16(own ? local_port : 0)});
    QCOMPARE(box_ports.size(), 1);
    const quint16 box_port = box_ports.first();
    if (own)
        QCOMPARE(box_port, local_port);

    auto *client = new QProcess;
    m_clients.append(client);
    client->setProcessChannelMode(QProcess::MergedChannels);
    QStringList args = ssh_options(port, m_key_a);
    // -N opens the forward without running a command. ExitOnForwardFailure makes ssh exit if it
    // cannot bind the local port, which the loop below notices, instead of staying connected
    // without a forward.
    args << QStringLiteral("-N") << QStringLiteral("-o")
         << QStringLiteral("ExitOnForwardFailure=yes") << QStringLiteral("-L")
         << QStringLiteral("%1:localhost:%2").arg(local_port).arg(box_port)
         << m_boxes->login_name() + QStringLiteral("@127.0.0.1");
    client->start(QStringLiteral("ssh"), args);
    QVERIFY(client->waitForStarted(10000));

    QTcpSocket socket;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // ssh needs time to log in before it listens, so the connection is tried again and
            // again. A socket left in another state by the last try must be reset before
            // connectToHost() can be used again.
            if (socket.state() != QAbstractSocket::UnconnectedState)
                socket.abort();
            socket.connectToHost(QHostAddress::LocalHost, local_port);
            return socket.waitForConnected(1000) || client->state() == QProcess::NotRunning;
        }(),
        30000);
    // The loop also ends when ssh has exited; this check separates that from a real connection and
    // shows what ssh said.
    QVERIFY2(client->state() == QProcess::Running, client->readAll().constData());
    const QByteArray payload("through the tunnel\n");
    socket.write(payload);
    QByteArray received;
    // The greeting and the echoed payload may arrive in several pieces, so they are collected
    // until the whole text matches.
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    QTRY_COMPARE_WITH_TIMEOUT(received, "hello from the box\n" + payload, 30000);
}

void tst_DevBoxServers::boxes_are_hosts_of_their_own()
{
    if (m_boxes->network() != DevBoxHost::Network::Own)
        QSKIP("no namespaces here (not root): the boxes share this machine's network");
    QVERIFY(m_boxes->set_authorized_keys(1, {public_key(m_key_a)}));
    QVERIFY(m_boxes->set_authorized_keys(2, {public_key(m_key_a)}));
    const quint16 one = start_box(1);
    const quint16 two = start_box(2);
    QVERIFY(one != 0 && two != 0);

    // Port 3000 in both boxes at once, and a port that this machine has free stays free here.
    quint16 free_here = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        free_here = probe.serverPort();
    }
    // The box binds a port number that is free on this machine, and the probe that follows binds
    // it here while the box still holds it. Both can succeed only in separate networks.
    QCOMPARE(serve_in_box(one, {3000, free_here}, QStringLiteral("box one")),
             (QList<quint16>{3000, free_here}));
    QCOMPARE(serve_in_box(two, {3000}, QStringLiteral("box two")), QList<quint16>{3000});
    {
        QTcpServer probe;
        QVERIFY2(probe.listen(QHostAddress::LocalHost, free_here),
                 "the box took this machine's port");
    }

    // Each box's localhost is that box, as a forward (ssh -W, like -L) reaches it.
    for (const auto &[port, greeting] :
         {std::pair{one, QByteArray("box one")}, std::pair{two, QByteArray("box two")}}) {
        QStringList args = ssh_options(port, m_key_a);
        // -W joins ssh's stdin and stdout to the address as seen from the box. For box one the
        // expected output is "box one", then "ping": the greeting tells which of the two servers
        // on port 3000 answered.
        args << QStringLiteral("-W") << QStringLiteral("localhost:3000")
             << m_boxes->login_name() + QStringLiteral("@127.0.0.1");
        const Run through = run(QStringLiteral("ssh"), args, 30000, "ping\n");
        QCOMPARE(through.output, greeting + "\nping\n");
    }

    // Seen from the box: its own server answers on its loopback; one of this machine does not.
    QTcpServer here;
    QVERIFY(here.listen(QHostAddress::LocalHost, 0));
    // connect_ex returns 0 on success and an errno otherwise. Port 3000 is the box's own server
    // and gives 0; the other port is open only on this machine, so the box must get ECONNREFUSED,
    // which makes "0 111" on Linux.
    const Run inside =
        ssh(one, m_key_a,
            QStringLiteral("python3 -c 'import socket; print(*(socket.socket().connect_ex("
                           "(\"127.0.0.1\", p)) for p in (3000, %1)))'")
                .arg(here.serverPort()));
    QCOMPARE(inside.output.trimmed(),
             QByteArray("0 %1").replace("%1", QByteArray::number(ECONNREFUSED)));
}

void tst_DevBoxServers::unison_syncs_both_ways()
{
    QVERIFY(m_boxes->set_authorized_keys(1, {public_key(m_key_a)}));
    const quint16 port = start_box(1);
    QVERIFY(port != 0);

    QTemporaryDir local_dir;
    // Kept for both runs, so the second one finds the archives of the first and can tell a new
    // file from a deleted one. It also keeps the test out of the user's own archives.
    QTemporaryDir unison_home;
    const QString local = local_dir.filePath(QStringLiteral("box"));
    QVERIFY(QDir().mkpath(local));
    QFile up(local + QStringLiteral("/from-local.txt"));
    QVERIFY(up.open(QIODevice::WriteOnly));
    up.write("made here\n");
    up.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), unison_home.path()); // unison keeps its archives here
    // unison takes the ssh options as one string and splits it at spaces, so no option, the key
    // path included, may contain a space.
    const QString ssh_args = ssh_options(port, m_key_a).join(QLatin1Char(' '));
    const QStringList args{
        local,
        QStringLiteral("ssh://%1@127.0.0.1:%2/workspace").arg(m_boxes->login_name()).arg(port),
        QStringLiteral("-batch"), QStringLiteral("-sshargs"), ssh_args};
    const Run first = run(QStringLiteral("unison"), args, 60000, {}, env);
    QVERIFY2(first.exit_code == 0, first.output.constData());
    const QString workspace = m_boxes->home_dir(1) + QStringLiteral("/workspace");
    // Read through this machine's file system, which shows that home_dir() is the directory the
    // box's user lands in.
    QFile there(workspace + QStringLiteral("/from-local.txt"));
    QVERIFY(there.open(QIODevice::ReadOnly));
    QCOMPARE(there.readAll(), QByteArray("made here\n"));

    // A file made in the box (by its user) comes back.
    const Run made =
        ssh(port, m_key_a, QStringLiteral("printf 'made in the box\\n' > workspace/from-box.txt"));
    QVERIFY2(made.exit_code == 0, made.output.constData());
    const Run second = run(QStringLiteral("unison"), args, 60000, {}, env);
    QVERIFY2(second.exit_code == 0, second.output.constData());
    QFile back(local + QStringLiteral("/from-box.txt"));
    QVERIFY(back.open(QIODevice::ReadOnly));
    QCOMPARE(back.readAll(), QByteArray("made in the box\n"));
}

void tst_DevBoxServers::stop_closes_port_and_sessions()
{
    QVERIFY(m_boxes->set_authorized_keys(1, {public_key(m_key_a)}));
    const quint16 port = start_box(1);
    QVERIFY(port != 0);
    const QString pid_file = m_data_dir->filePath(QStringLiteral("boxes/1/sshd.pid"));
    // Noted while the box runs, to check after the stop that this very process is gone.
    const qint64 server_pid = m_boxes->server_pid(1);
    QVERIFY(QRLProcessTable::alive(server_pid));

    // An open session, which must not outlive the box.
    auto *client = new QProcess;
    m_clients.append(client);
    client->setProcessChannelMode(QProcess::MergedChannels);
    client->start(QStringLiteral("ssh"), ssh_options(port, m_key_a)
                                             << m_boxes->login_name() + QStringLiteral("@127.0.0.1")
                                             << QStringLiteral("echo session up; exec sleep 4711"));
    QByteArray output;
    // The condition is evaluated repeatedly and appends the new output each time, so text split
    // over several reads is still found. An ssh that exits early ends the wait, and the next check
    // prints its output.
    QTRY_VERIFY_WITH_TIMEOUT((output += client->readAll()).contains("session up") ||
                                 client->state() == QProcess::NotRunning,
                             30000);
    QVERIFY2(client->state() == QProcess::Running, output.constData());
    QCOMPARE(processes_with(box_sleep("4711")).size(), 1);

    m_boxes->stop(1);
    // None of the checks on the box wait, so stop() must return only when the port is closed and
    // the server and its sessions are gone. Only the ssh client on this side gets time to notice.
    QVERIFY(!m_boxes->is_running(1));
    QCOMPARE(m_boxes->port(1), quint16(0));
    QVERIFY(port_refuses(port));
    QVERIFY(!QRLProcessTable::alive(server_pid));
    QVERIFY(!QFile::exists(pid_file));
    QVERIFY(processes_with(box_sleep("4711")).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), QProcess::NotRunning, 30000);

    m_boxes->stop(1); // stopping a stopped box does nothing
    QVERIFY(!m_boxes->is_running(1));
}

void tst_DevBoxServers::kill_leaves_nothing_running()
{
    QVERIFY(m_boxes->set_authorized_keys(1, {public_key(m_key_a)}));
    const quint16 port = start_box(1);
    QVERIFY(port != 0);
    const qint64 server_pid = m_boxes->server_pid(1);

    auto *client = new QProcess;
    m_clients.append(client);
    client->setProcessChannelMode(QProcess::MergedChannels);
    client->start(QStringLiteral("ssh"), ssh_options(port, m_key_a)
                                             << m_boxes->login_name() + QStringLiteral("@127.0.0.1")
                                             << QStringLiteral("echo session up; exec sleep 4712"));
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += client->readAll()).contains("session up") ||
                                 client->state() == QProcess::NotRunning,
                             30000);
    QVERIFY2(client->state() == QProcess::Running, output.constData());
    QCOMPARE(processes_with(box_sleep("4712")).size(), 1);

    // Attached before the kill so that a signal sent from within kill() would be counted.
    QSignalSpy exited(m_boxes.get(), &DevBoxServers::server_exited);
    m_boxes->kill(1);
    QVERIFY(!m_boxes->is_running(1));
    QVERIFY(port_refuses(port));
    QVERIFY(!QRLProcessTable::alive(server_pid));
    QVERIFY(processes_with(box_sleep("4712")).isEmpty());
    // The ssh client may still be running at this point; it names the key directory and not the
    // data directory, so it is not counted.
    QVERIFY(processes_with(QFile::encodeName(m_data_dir->path())).isEmpty());
    QCOMPARE(exited.size(), 0); // asked for, not a surprise

    // The box comes back with its files as they were.
    QVERIFY(start_box(1) != 0);
    QCOMPARE(ssh(m_boxes->port(1), m_key_a, QStringLiteral("true")).exit_code, 0);
}

void tst_DevBoxServers::outside_crash_is_reported()
{
    // No keys are stored, since nothing logs in here.
    const quint16 port = start_box(1);
    QVERIFY(port != 0);
    const qint64 server_pid = m_boxes->server_pid(1);
    QVERIFY(server_pid > 0);

    QSignalSpy exited(m_boxes.get(), &DevBoxServers::server_exited);
    ::kill(pid_t(server_pid), SIGKILL);
    // Waiting turns the event loop, which the service needs to learn that its child has died. The
    // signal must come exactly once, with the box id as its first argument.
    QTRY_COMPARE_WITH_TIMEOUT(exited.size(), 1, 30000);
    QCOMPARE(exited.first().first().toInt(), 1);
    QVERIFY(!m_boxes->is_running(1));
    QCOMPARE(m_boxes->port(1), quint16(0));

    // Started again over the stale pid file.
    QVERIFY(start_box(1, port) != 0);
}

void tst_DevBoxServers::restart_keeps_host_key_and_port()
{
    // Asked for before any start, so the host key must come into being on request and the server
    // must then use that same key.
    const QString host_key = m_boxes->host_public_key(1);
    QVERIFY(host_key.startsWith(QStringLiteral("ssh-ed25519 ")));
    const quint16 port = start_box(1);
    QVERIFY(port != 0);

    // Asks the running server for its key, independent of the files on disk. A result line reads
    // "host ssh-ed25519 KEY"; the comment lines ssh-keyscan prints have something else in the
    // second field and are passed over. Returns an empty string if no key was served.
    auto served_key = [](quint16 on_port) {
        const Run scan = run(QStringLiteral("ssh-keyscan"),
                             {QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-p"),
                              QString::number(on_port), QStringLiteral("127.0.0.1")});
        for (const QByteArray &line : scan.output.split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() >= 3 && fields.at(1) == "ssh-ed25519")
                return QString::fromLatin1(fields.at(1) + ' ' + fields.at(2));
        }
        return QString();
    };
    // Keeps type and key and drops any trailing comment, which ssh-keyscan does not report:
    // "ssh-ed25519 KEY name" becomes "ssh-ed25519 KEY".
    const QString expected = host_key.section(QLatin1Char(' '), 0, 1);
    QCOMPARE(served_key(port), expected);

    m_boxes->stop(1);
    QCOMPARE(start_box(1, port), port);
    QCOMPARE(served_key(port), expected);

    // A new service on the same data dir finds the same key.
    m_boxes.reset();
    // The old service is destroyed first, as its server would otherwise still hold the port that
    // the new one is expected to get.
    m_boxes = std::make_unique<DevBoxServers>(m_data_dir->path());
    QCOMPARE(m_boxes->host_public_key(1), host_key);
    QCOMPARE(start_box(1, port), port);
    QCOMPARE(served_key(port), expected);

    // A lost public half is derived again, not replaced by a new key.
    QVERIFY(
        QFile::remove(m_data_dir->filePath(QStringLiteral("boxes/1/ssh_host_ed25519_key.pub"))));
    // Compared without the comment field, which is not part of the key and may differ once the
    // public half has been derived from the private one.
    QCOMPARE(m_boxes->host_public_key(1).section(QLatin1Char(' '), 0, 1), expected);
    m_boxes->stop(1);
    QCOMPARE(start_box(1, port), port);
    QCOMPARE(served_key(port), expected);
}

void tst_DevBoxServers::busy_preferred_port_gives_another()
{
    // Stays in scope to the end, so the preferred port is taken during both starts.
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
    QVERIFY(m_boxes->set_authorized_keys(2, {public_key(m_key_a)}));
    const quint16 port = start_box(2, occupant.serverPort());
    QVERIFY(port != 0);
    QVERIFY(port != occupant.serverPort());
    QCOMPARE(ssh(port, m_key_a, QStringLiteral("true")).exit_code, 0);
    // A start on a running box returns the port in use, whatever port is preferred.
    QCOMPARE(start_box(2, occupant.serverPort()), port); // already running: same server
}

void tst_DevBoxServers::servers_die_with_the_service_data()
{
    QTest::addColumn<bool>("own_network");
    QTest::addRow("own network") << true;
    QTest::addRow("shared network") << false;
}

void tst_DevBoxServers::servers_die_with_the_service()
{
    QFETCH(bool, own_network);
    if (own_network && m_boxes->network() != DevBoxHost::Network::Own)
        QSKIP("no namespaces here (not root)");
    // A stand-in service in its own process (this test program, see the constructor) that
    // starts a box and is then killed with SIGKILL: it cannot stop anything itself.
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUARLO_BOXES_HELPER_NETWORK"),
               own_network ? QStringLiteral("own") : QStringLiteral("shared"));
    // The helper uses this test's data directory, so cleanup() can find its leftovers. m_boxes
    // points there too but starts no box in this test.
    env.insert(QStringLiteral("QUARLO_BOXES_HELPER_DIR"), m_data_dir->path());
    env.insert(QStringLiteral("QUARLO_BOXES_HELPER_KEY"), public_key(m_key_a));
    service.setProcessEnvironment(env);
    service.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(service.waitForStarted(10000));
    // Ends on the answer line or on the helper's early exit. In the latter case the line is empty,
    // value(2) is empty as well, and the comparison with "ok" fails.
    QTRY_VERIFY_WITH_TIMEOUT(service.canReadLine() || service.state() == QProcess::NotRunning,
                             30000);
    const QList<QByteArray> answer = service.readLine().trimmed().split(' ');
    QCOMPARE(answer.value(2), QByteArray("ok"));
    const qint64 server_pid = answer.first().toLongLong();
    const quint16 port = quint16(answer.value(1).toUInt());
    QVERIFY(QRLProcessTable::alive(server_pid));

    // A session open in the box when the service dies, and what it started to outlive it: a
    // command in a session of its own whose parent has gone.
    auto *client = new QProcess;
    m_clients.append(client);
    client->setProcessChannelMode(QProcess::MergedChannels);
    client->start(QStringLiteral("ssh"),
                  ssh_options(port, m_key_a)
                      << m_boxes->login_name() + QStringLiteral("@127.0.0.1")
                      << QStringLiteral("(setsid sleep 4714 </dev/null >/dev/null 2>&1 &); "
                                        "echo session up; exec sleep 4713"));
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += client->readAll()).contains("session up") ||
                                 client->state() == QProcess::NotRunning,
                             30000);
    QVERIFY2(client->state() == QProcess::Running, output.constData());
    // The background process may start later than "session up" is printed, hence the wait.
    QTRY_COMPARE_WITH_TIMEOUT(processes_with(box_sleep("4714")).size(), 1, 30000);
    QCOMPARE(processes_with(box_sleep("4713")).size(), 1);

    service.kill();
    QVERIFY(service.waitForFinished(10000));
    // With the service dead there is no call whose return marks the end of the shutdown, so these
    // checks poll, unlike those after stop() and kill().
    QTRY_VERIFY_WITH_TIMEOUT(!QRLProcessTable::alive(server_pid), 30000);
    QVERIFY(port_refuses(port));
    // Nothing of the box runs on, without another service to clean up after it.
    QTRY_VERIFY_WITH_TIMEOUT(processes_with(box_sleep("4713")).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(processes_with(box_sleep("4714")).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(processes_with(QFile::encodeName(m_data_dir->path())).isEmpty(),
                             30000);
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), QProcess::NotRunning, 30000);
}

void tst_DevBoxServers::private_data_dir_is_reachable_data()
{
    QTest::addColumn<bool>("inside_temp");
    QTest::addRow("inside the temporary directory") << true;
    QTest::addRow("elsewhere, like root's home") << false;
}

void tst_DevBoxServers::private_data_dir_is_reachable()
{
    QFETCH(bool, inside_temp);
    if (::geteuid() != 0)
        QSKIP("only a service running as root logs in another user");
    // The data dir below a folder only root may enter.
    const QString private_dir = m_data_dir->filePath(QStringLiteral("private"));
    QVERIFY(QDir().mkpath(private_dir));
    QVERIFY(
        QFile::setPermissions(private_dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray tmpdir = qgetenv("TMPDIR");
    // Points the temporary directory at the key directory while the service is constructed, so
    // that the private folder looks like one elsewhere. The old value is put back right after,
    // before anything else uses it.
    if (!inside_temp)
        qputenv("TMPDIR", QFile::encodeName(m_keys_dir.path())); // private_dir is not in it
    DevBoxServers boxes(private_dir + QStringLiteral("/data"));
    qputenv("TMPDIR", tmpdir);
    // qgetenv() gives an empty value for an unset variable too, and putting that back would leave
    // it set but empty, so it is removed instead.
    if (tmpdir.isEmpty())
        qunsetenv("TMPDIR");
    QVERIFY(boxes.set_authorized_keys(1, {public_key(m_key_a)}));
    // Two levels above the box's home: for "/r/1/home" this is "/r". It tells where the service
    // chose to keep the users' files.
    const QString user_root = QFileInfo(QFileInfo(boxes.home_dir(1)).path()).path();
    // Runs on early returns from failed checks as well, and before boxes is destroyed. The servers
    // stop before their files go. Inside the temporary directory nothing needs removing here,
    // because cleanup() deletes it with m_data_dir.
    auto remove_user_root = qScopeGuard([&] {
        boxes.stop_all();
        if (!inside_temp)
            QDir(user_root).removeRecursively();
    });
    // Inside the temporary directory the homes stay below the private folder; elsewhere they must
    // have moved out of it. The login below must work in both cases.
    QCOMPARE(user_root.startsWith(private_dir), inside_temp);

    QString error;
    const quint16 port = boxes.start(1, 0, &error);
    QVERIFY2(port != 0, qPrintable(error));
    QStringList args = ssh_options(port, m_key_a);
    args << boxes.login_name() + QStringLiteral("@127.0.0.1") << QStringLiteral("pwd");
    const Run session = run(QStringLiteral("ssh"), args);
    QVERIFY2(session.exit_code == 0, session.output.constData());
    QCOMPARE(QString::fromUtf8(session.output).trimmed(),
             QFileInfo(boxes.home_dir(1)).canonicalFilePath());
}

void tst_DevBoxServers::unusable_data_dir_is_an_error_data()
{
    QTest::addColumn<QString>("relative_data_dir");
    QTest::addColumn<QString>("message_part");
    QTest::addColumn<bool>("keys_writable");
    // A directory cannot be made below a regular file, so both the start and the storing of keys
    // fail. A quote in the path is valid for the file system, so keys can be stored, and only the
    // start refuses it.
    QTest::addRow("below a file") << QStringLiteral("file/data") << QStringLiteral("cannot create")
                                  << false;
    QTest::addRow("quote in path")
        << QStringLiteral("say \"hi\"") << QStringLiteral("characters") << true;
}

void tst_DevBoxServers::unusable_data_dir_is_an_error()
{
    QFETCH(QString, relative_data_dir);
    QFETCH(QString, message_part);
    QFETCH(bool, keys_writable);
    // Reachable for the login user, so that nothing moves to its home.
    QVERIFY(QFile::setPermissions(m_data_dir->path(),
                                  QFile::permissions(m_data_dir->path()) | QFile::ExeOther));
    QFile file(m_data_dir->filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    DevBoxServers boxes(m_data_dir->filePath(relative_data_dir));
    QString error;
    // A failed start must give port 0 and a reason, and must leave the box not running.
    QCOMPARE(boxes.start(1, 0, &error), quint16(0));
    QVERIFY2(error.contains(message_part), qPrintable(error));
    QVERIFY(!boxes.is_running(1));
    QCOMPARE(boxes.set_authorized_keys(1, {public_key(m_key_a)}), keys_writable);
}

QRL_TEST_MAIN(tst_DevBoxServers)
#include "tst_DevBoxServers.moc"
