#include "FileSyncFixture.h"
#include "QRLBoxConnection.h"
#include "QRLBoxSSH.h"
#include "QRLChildRecord.h"
#include "QRLFileSyncBackups.h"
#include "QRLFileSyncCommand.h"
#include "QRLFileSyncFolders.h"
#include "QRLFileSyncRemoteWatcher.h"
#include "QRLFileSyncReport.h"
#include "QRLNotificationService.h"
#include "QRLPreferences.h"
#include "QRLSyncIgnores.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <optional>
#include <sys/stat.h>

using namespace FileSyncFixture;

namespace {

// Changes are reported this soon here (a second in the app).
constexpr std::chrono::milliseconds WATCH_LATENCY{300};

// Removes what is inside a folder, keeping the folder (and its owner); dangling links too.
void clear_dir(const QString &path)
{
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}

// A TCP relay to a box's ssh server that can stop passing bytes on: a frozen session, where
// the connection stays open and nothing comes back.
class FreezingRelay : public QTcpServer
{
public:
    explicit FreezingRelay(quint16 target)
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this, target] {
            while (QTcpSocket *client = nextPendingConnection()) {
                ++connections;
                auto *server = new QTcpSocket(client);
                server->connectToHost(QHostAddress::LocalHost, target);
                pass(client, server);
                pass(server, client);
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                connect(server, &QTcpSocket::disconnected, client,
                        [client] { client->disconnectFromHost(); });
            }
        });
    }
    bool frozen = false;
    int connections = 0; // accepted so far

private:
    void pass(QTcpSocket *from, QTcpSocket *to)
    {
        connect(from, &QTcpSocket::readyRead, to, [this, from, to] {
            const QByteArray data = from->readAll();
            if (!frozen)
                to->write(data);
        });
    }
};

// A small tmpfs mounted on a folder (root only), unmounted at the end whatever happens.
class SmallDisk
{
public:
    explicit SmallDisk(const QString &path) : m_path(path)
    {
        QDir().mkpath(path);
        m_mounted = run({"-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", path});
    }
    ~SmallDisk()
    {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_path});
    }
    bool mounted() const { return m_mounted; }
    bool grow() { return run({"-o", "remount,size=64m", m_path}); }

private:
    bool run(const QStringList &arguments)
    {
        QProcess mount;
        mount.start(QStringLiteral("mount"), arguments);
        return mount.waitForFinished(30000) && mount.exitStatus() == QProcess::NormalExit &&
               mount.exitCode() == 0;
    }
    QString m_path;
    bool m_mounted = false;
};

// What a tree holds, entry by entry: a file's mode and content, a folder's mode, a link's
// target (a dangling one too).
QMap<QString, QString> snapshot(const QString &root)
{
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st
        {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        QString entry = QString::number(st.st_mode & 07777, 8);
        if (S_ISLNK(st.st_mode))
            entry = QStringLiteral("link to ") + QFile::symLinkTarget(path);
        else if (S_ISDIR(st.st_mode))
            entry += QStringLiteral(" folder");
        else
            entry += QLatin1Char(' ') +
                     QString::fromLatin1(
                         QCryptographicHash::hash(read_file(path), QCryptographicHash::Sha256)
                             .toHex()
                             .left(16));
        entries.insert(QDir(root).relativeFilePath(path), entry);
    }
    return entries;
}

// A developer's tree: modes, links to a file, to a folder and to nothing, empty folders, names
// with spaces, quotes and letters beyond ASCII, and what the rules leave alone (always, by the
// box's list, by a .gitignore, this computer's conflict copies).
void make_developer_tree(const QString &root)
{
    const QList<std::pair<const char *, QFile::Permissions>> files{
        {"run.sh", QFile::Permissions(0x7755)},
        {"src/main.c", QFile::Permissions(0x6644)},
        {"src/lib/util.h", QFile::Permissions(0x6600)},
        {"docs/read me.txt", QFile::Permissions(0x6644)},
        {"docs/it's \"quoted\".txt", QFile::Permissions(0x6644)},
        {"docs/na\xc3\xafve-\xe6\x96\x87\xe4\xbb\xb6.md", QFile::Permissions(0x6644)},
        {".env", QFile::Permissions(0x6600)},
        {".x~", QFile::Permissions(0x6644)},
        {"node_modules/pkg/index.js", QFile::Permissions(0x6644)},
        {".git/HEAD", QFile::Permissions(0x6644)},
        {"cache.pyc", QFile::Permissions(0x6644)},
        {"notes.conflict-20270101-120000-local.txt", QFile::Permissions(0x6644)},
        {".gitignore", QFile::Permissions(0x6644)},
        {"build/out.o", QFile::Permissions(0x6644)},
    };
    for (const auto &[name, permissions] : files) {
        const QString path = root + QLatin1Char('/') + QString::fromUtf8(name);
        QVERIFY(write_file(path, QByteArray(name) + "\n" + QByteArray(4096, 'x')));
        QVERIFY(QFile::setPermissions(path, permissions));
    }
    QVERIFY(write_file(root + "/.gitignore", "build/\n"));
    QVERIFY(write_file(root + "/big.bin", QByteArray(3 * 1024 * 1024, 'b')));
    QVERIFY(QDir().mkpath(root + "/empty"));
    QVERIFY(QDir().mkpath(root + "/deep/a/b/c"));
    QVERIFY(QDir().mkpath(root + "/private"));
    QVERIFY(QFile::setPermissions(root + "/private", QFile::Permissions(0x7700)));
    QVERIFY(QFile::link("src/main.c", root + "/link-to-file"));
    QVERIFY(QFile::link("src", root + "/link-to-folder"));
    QVERIFY(QFile::link("nowhere", root + "/dangling"));
}

} // namespace

class TestFileSyncTask : public QObject
{
    Q_OBJECT

    App m_app;
    std::unique_ptr<Box> m_box;             // the dev service, for the tests that sync
    QRLNotificationService m_notifications; // on a private bus of this test

    // A box object of the service's box 1 with file sync switched on; the task monitors.
    std::unique_ptr<QRLBox> sync_box()
    {
        std::unique_ptr<QRLBox> box = m_box->make_box();
        file_sync_of(box.get())->set_enabled(true);
        return box;
    }
    // The box's task, made now if sync was not switched on yet (the cases follow it from
    // before).
    static QRLFileSyncTask *task_of(QRLBox *box) { return file_sync_of(box)->make_task(); }
    // Waits until no run is in progress and none is asked for.
    static bool settled(QRLFileSyncTask *task)
    {
        return QTest::qWaitFor(
            [task] {
                return !task->child_process() && task->state() != QRLFileSyncTask::State::Syncing &&
                       !task->counting_folders();
            },
            WAIT_MS);
    }

    // Notifications reach the stand-in service of this test.
    void use_notifications()
    {
        if (m_app.notifications)
            return;
        m_app.notifications = std::make_unique<QRLNotifier>();
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, true);
    }

    bool need_service()
    {
        if (m_box)
            return true;
        use_notifications();
        m_box = std::make_unique<Box>();
        const QString error = m_box->start(m_app);
        if (!error.isEmpty()) {
            m_box.reset();
            qWarning().noquote() << error;
            return false;
        }
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_notifications.start(), qPrintable(m_notifications.error()));
        m_app.timing.retry_delay = std::chrono::milliseconds(200);
        m_app.timing.sync_interval = std::chrono::hours(1); // runs come from events here
        m_app.timing.watch_latency = WATCH_LATENCY;
        qrl_install_app(&m_app);
        install_settings_and_store();
    }
    void cleanupTestCase()
    {
        m_box.reset();
        m_app.notifications.reset();
        qrl_install_app(nullptr);
    }
    void cleanup()
    {
        m_app.manager.kill_all();
        m_app.connection.set_connected(true);
        // Each case is a fresh app: what the notifier told before (a box's first sync, an
        // error on the screen) is news again.
        m_app.app_notifier = QRLAppNotifier();
        m_notifications.clear();
        QDir(QRLTest::home() + QStringLiteral("/Quarlo")).removeRecursively();
        // A fresh ~/Quarlo: no box has a folder there yet.
        QRLPreferences::set_value(QRLPreferences::FileSyncFolders, QVariant());
        qrl_store()->write(QRLPreferences::box_key(QRLPreferences::FileSyncGit, 5, 1), QVariant());
        QDir(QRLTest::home() + QStringLiteral("/.unison")).removeRecursively();
        if (m_box) {
            clear_dir(m_box->workspace());
            QDir(m_box->workspace() + "/../.unison").removeRecursively();
        }
    }

    // The unison command line, with its sound changes: the box user setting as login name,
    // the app's own key and known-hosts file, no cipher option, copies of conflicts.
    void arguments_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QVariant>("port");
        QTest::addColumn<bool>("ignore_archives");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QStringList>("paths"); // a run over changed paths

        QTest::addRow("plain") << "box7.example" << QVariant(2222) << false
                               << "box7.example:2222/workspace" << QStringList();
        QTest::addRow("ignoring archives")
            << "127.0.0.1" << QVariant(22) << true << "127.0.0.1:22/workspace" << QStringList();
        QTest::addRow("host with options and spaces")
            << "-oProxyCommand=x y;z" << QVariant(22) << false << "-oProxyCommandxyz:22/workspace"
            << QStringList();
        // Deletions only listed, for a run over everything to decide on.
        QTest::addRow("over changed paths")
            << "box7.example" << QVariant(2222) << false << "box7.example:2222/workspace"
            << QStringList{"docs", "src/a b.c"};
    }
    void arguments()
    {
        QFETCH(QString, host);
        QFETCH(QVariant, port);
        QFETCH(bool, ignore_archives);
        QFETCH(QString, remote);
        QFETCH(QStringList, paths);
        remote = "ssh://" + login_name() + "@" + remote; // the box user setting

        QRLBox box(QJsonObject{{"id", 7}, {"name", "web"}, {"state", "stopped"}});
        box.set_host(host);
        box.set_port(port);
        const QStringList actual = task_of(&box)->unison_arguments(
            ignore_archives, QRLFileSyncRun{QRLFileSyncRun::Sync, QString(), paths, false});

        const QString ssh_args = (QStringList{"-o", "StrictHostKeyChecking=accept-new", "-o",
                                              "PreferredAuthentications=publickey"}
                                  << QRLBoxSSH::liveness_options() << QRLBoxSSH::identity_options()
                                  << task_of(&box)->connection()->client_options())
                                     .join(QLatin1Char(' '));
        QStringList expected{QRLTest::home() + "/Quarlo/web",
                             remote,
                             "-auto",
                             "-batch",
                             "-perms=0o777",
                             paths.isEmpty() ? "-confirmbigdel=true" : "-confirmbigdel=false",
                             "-log=false",
                             "-rsrc=false",
                             "-sshargs",
                             ssh_args,
                             "-ignore",
                             QRLFileSyncCommand::ignore_list(),
                             "-prefer",
                             remote,
                             "-copyonconflict",
                             "-ignore",
                             "Name *.conflict-????????-??????-local*"};
        // The default ignore list.
        for (const QString &rule : QRLSyncIgnores::translate(QRLSyncIgnores::defaults()).rules)
            expected << "-ignore" << rule;
        // Runs list deletions instead of making them.
        expected << "-nodeletion" << QRLTest::home() + "/Quarlo/web"
                 << "-nodeletion" << remote;
        for (const QString &path : paths)
            expected << "-path" << path;
        if (ignore_archives)
            expected << "-ignorearchives";
        QCOMPARE(actual, expected);
        QVERIFY(ssh_args.contains("UserKnownHostsFile=" + QRLTest::home() + "/.ssh/known_hosts"));
        QVERIFY(!ssh_args.contains("blowfish"));
        // Runs share the box's connection, through a socket in the runtime folder.
        QVERIFY(ssh_args.contains(" -o ControlPath=" + QRLChildRecord::default_dir() + "/ssh-"));
        QVERIFY(ssh_args.endsWith(" -o ControlMaster=no"));
        // A box that stops answering ends the run (as it ends the tunnels' client).
        for (const char *option :
             {"ServerAliveInterval=60", "ServerAliveCountMax=2", "ConnectTimeout=30"})
            QVERIFY2(ssh_args.contains(QLatin1String(option)), option);
    }

    void folder_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("folder");
        QTest::addRow("plain") << "api-2.0"
                               << "api-2.0";
        QTest::addRow("spaces") << "my web box"
                                << "mywebbox";
        QTest::addRow("slashes") << "team/web/../x"
                                 << "teamweb..x";
        QTest::addRow("other letters") << "café_1"
                                       << "caf1";
        QTest::addRow("nothing left") << "/ /"
                                      << "box-7";
        QTest::addRow("dot") << "."
                             << "box-7";
        QTest::addRow("dot dot") << "../.."
                                 << "box-7";
    }
    void folder_names()
    {
        QFETCH(QString, name);
        QFETCH(QString, folder);
        QRLBox box(QJsonObject{{"id", 7}, {"name", name}, {"state", "stopped"}});
        QCOMPARE(task_of(&box)->local_path(), QRLTest::home() + "/Quarlo/" + folder);
    }

    // Boxes made one after the other ("id:name"), each given its folder once. A recorded folder
    // outside ~/Quarlo (a hand-edited preferences file) is chosen again.
    void folders_are_chosen_once_data()
    {
        QTest::addColumn<QVariantMap>("recorded");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QStringList>("folders");
        QTest::addRow("names that clean up alike")
            << QVariantMap{} << QStringList{"1:dev box", "2:dev_box", "3:devbox", "4:a b", "5:ab"}
            << QStringList{"devbox", "devbox-2", "devbox-3", "ab", "ab-5"};
        QTest::addRow("other letters dropped")
            << QVariantMap{} << QStringList{"1:café", "2:caf"} << QStringList{"caf", "caf-2"};
        QTest::addRow("case only")
            << QVariantMap{} << QStringList{"1:Web", "2:web"} << QStringList{"Web", "web-2"};
        QTest::addRow("renamed box keeps its folder, the old name stays taken")
            << QVariantMap{} << QStringList{"1:alpha", "1:beta", "2:alpha", "3:beta"}
            << QStringList{"alpha", "alpha", "alpha-2", "beta"};
        QTest::addRow("the name with the id taken too")
            << QVariantMap{} << QStringList{"5:x-7", "6:x", "7:x"}
            << QStringList{"x-7", "x", "x-7-2"};
        QTest::addRow("recorded by an earlier start")
            << QVariantMap{{"user:5:box:2", "old-name"}} << QStringList{"1:old-name", "2:new"}
            << QStringList{"old-name-1", "old-name"};
        QTest::addRow("recorded outside the sync root")
            << QVariantMap{{"user:5:box:1", "../.ssh"},
                           {"user:5:box:2", "a/b"},
                           {"user:5:box:3", "."},
                           {"user:5:box:4", ".."}}
            << QStringList{"1:one", "2:two", "3:three", "4:four"}
            << QStringList{"one", "two", "three", "four"};
    }
    void folders_are_chosen_once()
    {
        QFETCH(QVariantMap, recorded);
        QFETCH(QStringList, boxes);
        QFETCH(QStringList, folders);
        QRLPreferences::set_value(QRLPreferences::FileSyncFolders, recorded);
        QStringList chosen;
        for (const QString &box : boxes) {
            const QStringList parts = box.split(QLatin1Char(':'));
            QRLBox made(
                QJsonObject{{"id", parts[0].toInt()}, {"name", parts[1]}, {"state", "stopped"}});
            chosen << QFileInfo(task_of(&made)->local_path()).fileName();
            QCOMPARE(QFileInfo(task_of(&made)->local_path()).path(), QRLTest::home() + "/Quarlo");
        }
        QCOMPARE(chosen, folders);
    }

    // Runs left over by a crashed app are found by the launcher's name, and only they: a
    // unique name here, so that no other run on this machine is touched.
    void leftover_runs_are_found_by_the_launcher_name()
    {
        const QString name = "quarlo-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        QProcess leftover, other;
        leftover.start("bash", {"-c", "exec -a " + name + " sleep 600"});
        other.start("bash", {"-c", "exec -a " + name + "-other sleep 600"});
        QVERIFY(leftover.waitForStarted() && other.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(
            read_file(QStringLiteral("/proc/%1/cmdline").arg(other.processId()))
                .startsWith(name.toUtf8() + "-other"),
            WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(
            read_file(QStringLiteral("/proc/%1/cmdline").arg(leftover.processId()))
                .startsWith(name.toUtf8() + '\0'),
            WAIT_MS);
        QRLBoxSSH::kill_leftover_processes(name);
        QVERIFY(leftover.waitForFinished(WAIT_MS));
        QCOMPARE(leftover.exitStatus(), QProcess::CrashExit);
        QCOMPARE(other.state(), QProcess::Running);
        other.kill();
        other.waitForFinished();
    }

    // With unison against the dev service's box.

    void first_run_creates_the_folder_and_syncs_both_ways()
    {
        QVERIFY(need_service());
        QVERIFY(!QFileInfo::exists(QRLTest::home() + "/Quarlo"));
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLFileSyncTask *task = task_of(box.get());
        Runs runs(task);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(!runs.arguments.isEmpty(), WAIT_MS);
        QCOMPARE(runs.arguments.first().last(), QStringLiteral("-ignorearchives"));
        QCOMPARE(task->local_path(), QRLTest::home() + "/Quarlo/web");
        QVERIFY(read_file(QRLTest::home() + "/Quarlo/.directory").contains("Icon="));
        QVERIFY(settled(task));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        QVERIFY(task->last_synced_at().isValid());

        // A saved file reaches the box through the watcher.
        QVERIFY(write_file(task->local_path() + "/src/main.c", "int main() {}\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/src/main.c"),
                                  QByteArray("int main() {}\n"), WAIT_MS);
        QVERIFY(settled(task));
        QVERIFY(!runs.arguments.last().contains("-ignorearchives"));

        // A file made in the box comes back on "Sync now". The box's watcher and the run's own
        // writes here start one more run, which finds nothing: the count is the one of the run
        // that brought the file.
        QObject counting;
        QList<int> items;
        connect(task, &QRLFileSyncTask::last_items_transferred_changed, &counting,
                [&] { items << task->last_items_transferred(); });
        QVERIFY(m_box->write("from-box.txt", "made in the box\n"));
        task->do_sync();
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/from-box.txt"),
                                  QByteArray("made in the box\n"), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(items.value(0), 1);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);

        // Told to the user and to analytics.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_notifications.bodies().contains("Sync Complete: 1 item transferred."), WAIT_MS);
        QVERIFY(m_notifications.summaries().contains("web"));
        file_sync_of(box.get())->set_enabled(false);
        const auto stopped = [&] {
            return m_box->analytics_events().contains("Mac App File Sync Stopped Monitoring");
        };
        QVERIFY2(QTest::qWaitFor(stopped, WAIT_MS),
                 QJsonDocument(m_box->service.analytics_events()).toJson().constData());
        const QStringList events = m_box->analytics_events();
        QVERIFY(events.contains("Mac App File Sync Started Monitoring"));
        QVERIFY(events.contains("Mac App File Sync Performed"));
    }

    // The box wins a conflict, and the local version stays as a conflict copy.
    // A file changed on both sides: the box's version is in place and this computer's is kept
    // as a conflict copy; the user's choice is made by the next run on both sides.
    void conflicts_keep_both_texts_data()
    {
        using Choice = QRLFileSyncTask::ConflictChoice;
        QTest::addColumn<Choice>("choice");
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<bool>("copy_stays");
        // Both edits made while watched, one right after the other: a run over that path
        // finds the conflict (else they are made while the sync is off).
        QTest::addColumn<bool>("watched");
        QTest::addRow("keep this computer's")
            << Choice::KeepLocal << QByteArray("edited here\n") << false << false;
        QTest::addRow("keep the box's")
            << Choice::KeepBox << QByteArray("edited in the box\n") << false << false;
        QTest::addRow("keep both")
            << Choice::KeepBoth << QByteArray("edited in the box\n") << true << false;
        QTest::addRow("keep this computer's, edited while watched")
            << Choice::KeepLocal << QByteArray("edited here\n") << false << true;
    }
    void conflicts_keep_both_texts()
    {
        QFETCH(QRLFileSyncTask::ConflictChoice, choice);
        QFETCH(QByteArray, kept);
        QFETCH(bool, copy_stays);
        QFETCH(bool, watched);
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        QVERIFY(write_file(task->local_path() + "/notes.txt", "base\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/notes.txt"),
                                  QByteArray("base\n"), WAIT_MS);
        QVERIFY(settled(task));

        Runs runs(task);
        if (watched) {
            QTRY_VERIFY_WITH_TIMEOUT(task->box_watched(), WAIT_MS);
            // The box's first look for what is newer than the last run has answered, and the
            // runs it may have started have ended.
            QTest::qWait(1500);
            QVERIFY(settled(task));
            runs.arguments.clear();
            QVERIFY(write_file(task->local_path() + "/notes.txt", "edited here\n"));
            QVERIFY(m_box->write("notes.txt", "edited in the box\n"));
        } else {
            file_sync_of(box.get())->set_enabled(false);
            QCOMPARE(task->state(), QRLFileSyncTask::State::Idle);
            QVERIFY(write_file(task->local_path() + "/notes.txt", "edited here\n"));
            QVERIFY(m_box->write("notes.txt", "edited in the box\n"));
            file_sync_of(box.get())->set_enabled(true);
        }
        QTRY_COMPARE_WITH_TIMEOUT(task->conflict_copies().size(), 1, WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(Runs::lasting_paths_of(runs.arguments.first(),
                                        {task->local_path(), m_box->workspace()}),
                 watched ? QStringList{"notes.txt"} : QStringList());
        QCOMPARE(Runs::paths_of(runs.arguments.first()).isEmpty(), !watched);

        QCOMPARE(read_file(task->local_path() + "/notes.txt"), QByteArray("edited in the box\n"));
        const QString copy = task->conflict_copies().first();
        QCOMPARE(QFileInfo(copy).path(), task->local_path());
        // When and whose, the extension last.
        const QRegularExpressionMatch named =
            QRegularExpression("^notes\\.conflict-(\\d{8}-\\d{6})-local\\.txt$")
                .match(QFileInfo(copy).fileName());
        QVERIFY2(named.hasMatch(), qPrintable(copy));
        const QDateTime when = QDateTime::fromString(named.captured(1), "yyyyMMdd-HHmmss");
        QVERIFY2(qAbs(when.secsTo(QDateTime::currentDateTime())) < 120,
                 qPrintable(named.captured(1)));
        QCOMPARE(read_file(copy), QByteArray("edited here\n"));

        // The copy stays on this computer: later runs leave it out.
        const QString copy_in_box = m_box->workspace() + "/" + QFileInfo(copy).fileName();
        task->do_sync();
        QTRY_VERIFY_WITH_TIMEOUT(task->child_process(), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(tree(m_box->workspace()).keys(), QStringList{"notes.txt"});
        QCOMPARE(task->conflict_copies(), QStringList{copy});
        QCOMPARE(QRLFileSyncTask::conflict_original(copy), task->local_path() + "/notes.txt");
        QVERIFY(task->resolve_conflicts({copy}, choice));
        QVERIFY(task->conflict_copies().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/notes.txt"), kept, WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(read_file(task->local_path() + "/notes.txt"), kept);
        QCOMPARE(QFileInfo::exists(copy), copy_stays);
        QVERIFY(!QFileInfo::exists(copy_in_box));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        QVERIFY(task->conflict_copies().isEmpty());
    }

    // What the desktop shows of a developer's day: saves one after another leave at most one
    // "Sync Complete" for the box on the screen (none at all past the first, unless every run
    // is asked for; then each replaces the last), and a conflict raises one notification whose
    // action opens the box's sync pane.
    void saves_and_a_conflict_on_the_desktop()
    {
        QVERIFY(need_service());
        const auto sync_completes = [](const QList<QRLNotificationService::Notification> &list) {
            return std::count_if(list.begin(), list.end(), [](const auto &n) {
                return n.summary == "web" && n.body.startsWith("Sync Complete");
            });
        };
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        const auto ten_saves = [&](const char *name) {
            for (int save = 1; save <= 10; ++save) {
                const QByteArray text = QByteArray::number(save) + "\n";
                if (!write_file(task->local_path() + "/" + name, text) ||
                    !QTest::qWaitFor(
                        [&] { return read_file(m_box->workspace() + "/" + name) == text; },
                        WAIT_MS))
                    return false;
            }
            return settled(task);
        };
        QVERIFY(ten_saves("main.c"));
        QTRY_COMPARE(sync_completes(m_notifications.notifications()), 1); // the first run's
        QVERIFY(sync_completes(m_notifications.on_screen()) <= 1);

        QRLPreferences::set_value(QRLPreferences::NotifyEverySync, true);
        QVERIFY(ten_saves("main.c"));
        QRLPreferences::set_value(QRLPreferences::NotifyEverySync, false);
        QTRY_VERIFY(sync_completes(m_notifications.notifications()) > 2);
        QCOMPARE(sync_completes(m_notifications.on_screen()), 1);

        // A conflict: one notification, with its action.
        m_notifications.clear();
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(write_file(task->local_path() + "/notes.txt", "edited here\n"));
        QVERIFY(m_box->write("notes.txt", "edited in the box\n"));
        file_sync_of(box.get())->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(task->conflict_copies().size(), 1, WAIT_MS);
        QVERIFY(settled(task));
        QList<QRLNotificationService::Notification> conflicts;
        const auto raised = [&] {
            conflicts = m_notifications.notifications();
            conflicts.removeIf([](const auto &n) { return !n.body.startsWith("Sync Conflict"); });
            return !conflicts.isEmpty();
        };
        QVERIFY(QTest::qWaitFor(raised, WAIT_MS));
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(conflicts[0].body, "Sync Conflict: notes.txt was changed here and in the box. The "
                                    "box's version is in place; this computer's is kept as a "
                                    "conflict copy.");
        QVERIFY2(conflicts[0].actions.contains("Resolve…"),
                 qPrintable(conflicts[0].actions.join('|')));
        m_app.opened_file_sync.clear();
        QVERIFY(m_notifications.invoke_action(conflicts[0].id, conflicts[0].actions.first()));
        QTRY_COMPARE(m_app.opened_file_sync, QStringList{"web"});
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // unison killed mid-transfer: the next run completes, nothing is lost or half-written.
    void a_killed_run_is_completed_by_the_next()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        Runs runs(task);
        // The first sync is over (into an empty box it would copy the file in bulk).
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), WAIT_MS);
        QVERIFY(settled(task));
        QByteArray big(64 * 1024 * 1024, '\0');
        for (qsizetype i = 0; i < big.size(); i += 4096)
            big[i] = char(i / 4096);
        QVERIFY(write_file(task->local_path() + "/big.bin", big));

        // Mid-transfer: unison's temporary file in the box holds part of the file.
        const auto transferring = [&] {
            const QFileInfoList files =
                QDir(m_box->workspace()).entryInfoList({".unison*"}, QDir::Files | QDir::Hidden);
            return !files.isEmpty() && files.first().size() < big.size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(transferring() && task->child_process(), WAIT_MS);
        QCOMPARE(::kill(pid_t(task->child_process()->pid()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(task->child_process(), nullptr, WAIT_MS);

        const qsizetype runs_before = runs.arguments.size();
        task->do_sync();
        QTRY_VERIFY_WITH_TIMEOUT(runs.arguments.size() > runs_before, WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(tree(m_box->workspace()), tree(task->local_path()));
        QCOMPARE(QCryptographicHash::hash(read_file(m_box->workspace() + "/big.bin"),
                                          QCryptographicHash::Sha256),
                 QCryptographicHash::hash(big, QCryptographicHash::Sha256));
    }

    // The local disk fills up while a file comes from the box: unison's error is shown, the
    // local files stay whole, and once there is room again the file arrives.
    void a_full_local_disk_is_reported_and_recovered()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLFileSyncTask *task = task_of(box.get());
        SmallDisk disk(task->local_path());
        if (!disk.mounted())
            QSKIP("mounting a tmpfs needs root");
        QVERIFY(write_file(task->local_path() + "/kept.txt", "written before the disk filled\n"));
        file_sync_of(box.get())->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/kept.txt"),
                                  QByteArray("written before the disk filled\n"), WAIT_MS);
        QVERIFY(settled(task));

        QByteArray big(4 * 1024 * 1024, '\0');
        for (qsizetype i = 0; i < big.size(); i += 4096)
            big[i] = char(i / 4096);
        QVERIFY(m_box->write("big.bin", big));
        task->do_sync();
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Error, WAIT_MS);
        const QString shown = task->last_error_message().toString();
        QVERIFY2(shown.contains("space", Qt::CaseInsensitive), qPrintable(shown));
        QVERIFY(task->state_description().contains(shown));
        QCOMPARE(read_file(task->local_path() + "/kept.txt"),
                 QByteArray("written before the disk filled\n"));
        QCOMPARE(read_file(m_box->workspace() + "/kept.txt"),
                 QByteArray("written before the disk filled\n"));

        QVERIFY(disk.grow());
        task->do_sync(); // (the retry after the error may already be on its way)
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/big.bin"), big, WAIT_MS);
        QVERIFY(settled(task));
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Monitoring, WAIT_MS);
        QVERIFY(task->last_error_message().isNull());
        QCOMPARE(tree(m_box->workspace()), tree(task->local_path()));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // The box's SSH server dies under a monitored folder: the failed run is shown, nothing is
    // lost on either side, and once the box is back the change made meanwhile reaches it.
    void a_crashed_box_is_reported_and_recovered()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(write_file(task->local_path() + "/before.txt", "synced before\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/before.txt"),
                                  QByteArray("synced before\n"), WAIT_MS);
        QVERIFY(settled(task));

        QVERIFY(m_box->service.crash_box(1));
        QVERIFY(write_file(task->local_path() + "/meanwhile.txt", "written while down\n"));
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Error, WAIT_MS);
        QVERIFY(!task->last_error_message().toString().isEmpty());
        QCOMPARE(read_file(task->local_path() + "/before.txt"), QByteArray("synced before\n"));
        QCOMPARE(read_file(m_box->workspace() + "/before.txt"), QByteArray("synced before\n"));

        QVERIFY(m_box->service.set_box_state(1, QStringLiteral("running")));
        m_box->json = m_box->service.box(1); // its new port, for this box and the next tests'
        box->update_attributes(m_box->json); // as the next fetch or push update would
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/meanwhile.txt"),
                                  QByteArray("written while down\n"), WAIT_MS);
        QVERIFY(settled(task));
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Monitoring, WAIT_MS);
        QCOMPARE(tree(m_box->workspace()), tree(task->local_path()));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // Box names that clean up to the same text get folders of their own, kept for good: each
    // workspace keeps exactly its own files, a deletion in one never reaches the other, and the
    // box made again (the next start of the app) finds the same folder.
    void clashing_box_names_sync_folders_of_their_own()
    {
        QVERIFY(need_service());
        std::vector<std::unique_ptr<QRLBox>> boxes;
        QStringList workspaces;
        for (const QString name : {"dev box", "dev_box"}) {
            boxes.push_back(m_box->make_running_box(name));
            QVERIFY2(boxes.back(), qPrintable(name));
            const qint64 id = boxes.back()->id().toLongLong();
            workspaces << m_box->workspace_of(id);
            QVERIFY(Box::write_in_workspace(workspaces.last(), "own.txt", name.toUtf8()));
            QVERIFY(Box::write_in_workspace(workspaces.last(), "both.txt", name.toUtf8()));
        }
        const QString second_folder = QStringLiteral("/Quarlo/devbox-") + boxes[1]->id().toString();
        QCOMPARE(task_of(boxes[0].get())->local_path(), QRLTest::home() + "/Quarlo/devbox");
        QCOMPARE(task_of(boxes[1].get())->local_path(), QRLTest::home() + second_folder);

        for (const auto &box : boxes)
            file_sync_of(box.get())->set_enabled(true);
        for (int i = 0; i < 2; ++i) {
            QRLFileSyncTask *task = task_of(boxes[i].get());
            QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), WAIT_MS);
            QVERIFY(settled(task));
            QCOMPARE(read_file(task->local_path() + "/own.txt"), boxes[i]->name().toUtf8());
            QCOMPARE(tree(task->local_path()), tree(workspaces[i]));
        }

        // Deleted in the first box's folder: gone from the first box only.
        QVERIFY(QFile::remove(task_of(boxes[0].get())->local_path() + "/both.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(workspaces[0] + "/both.txt"), WAIT_MS);
        QVERIFY(settled(task_of(boxes[0].get())));
        task_of(boxes[1].get())->do_sync();
        QVERIFY(settled(task_of(boxes[1].get())));
        QCOMPARE(read_file(workspaces[1] + "/both.txt"), QByteArray("dev_box"));
        QCOMPARE(read_file(task_of(boxes[1].get())->local_path() + "/both.txt"),
                 QByteArray("dev_box"));

        // Made again, in the other order: each box finds its own folder.
        const QList<QJsonObject> listed{m_box->service.box(boxes[1]->id().toLongLong()),
                                        m_box->service.box(boxes[0]->id().toLongLong())};
        for (const auto &box : boxes)
            file_sync_of(box.get())->set_enabled(false);
        QRLBox again_second(listed[0]), again_first(listed[1]);
        QCOMPARE(task_of(&again_second)->local_path(), QRLTest::home() + second_folder);
        QCOMPARE(task_of(&again_first)->local_path(), QRLTest::home() + "/Quarlo/devbox");
        for (const auto &box : boxes) {
            QVERIFY(settled(task_of(box.get())));
            QVERIFY(m_box->service.delete_box(box->id().toLongLong()));
        }
    }

    // A folder that cannot be made (a name longer than the file system allows): unison skips
    // everything and calls that complete; the user sees an error, never "Sync Complete", and
    // the run is tried again.
    void a_run_that_syncs_nothing_is_an_error()
    {
        QVERIFY(need_service());
        QJsonObject json = m_box->json;
        json[QStringLiteral("name")] = QString(4000, QLatin1Char('x'));
        QRLBox box(json);
        QRLFileSyncTask *task = task_of(&box);
        Runs runs(task);
        file_sync_of(&box)->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Error, WAIT_MS);
        QCOMPARE(task->last_error_message().toString(),
                 QStringLiteral("Could not sync the box's folder: File name too long"));
        QTRY_VERIFY_WITH_TIMEOUT(runs.arguments.size() >= 2, WAIT_MS); // retried
        QVERIFY(!task->last_synced_at().isValid());
        for (const QString &body : m_notifications.bodies())
            QVERIFY2(!body.startsWith("Sync Complete"), qPrintable(body));
        file_sync_of(&box)->set_enabled(false);
        QVERIFY(settled(task));
    }

    // The box's session freezes in the middle of a transfer: ssh's alive probes end the run
    // (shortened here) instead of leaving it "Syncing" for ever; once the link is back the
    // retry completes the file.
    void a_frozen_session_ends_the_run()
    {
        QVERIFY(need_service());
        FreezingRelay relay(quint16(m_box->json["port"].toInt()));
        QVERIFY(relay.isListening());
        QJsonObject json = m_box->json;
        json["port"] = relay.serverPort();
        const QRLFileSyncTask::Timing before = m_app.timing;
        m_app.timing.ssh_liveness = {1, 2, 5};
        QRLBox box(json);
        m_app.timing = before;
        QRLFileSyncTask *task = task_of(&box);
        file_sync_of(&box)->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), WAIT_MS);
        QVERIFY(settled(task));

        QByteArray big(64 * 1024 * 1024, '\0');
        for (qsizetype i = 0; i < big.size(); i += 4096)
            big[i] = char(i / 4096);
        QVERIFY(write_file(task->local_path() + "/big.bin", big));
        const auto transferring = [&] {
            const QFileInfoList files =
                QDir(m_box->workspace()).entryInfoList({".unison*"}, QDir::Files | QDir::Hidden);
            return !files.isEmpty() && files.first().size() < big.size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(transferring() && task->child_process(), WAIT_MS);
        relay.frozen = true;
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Error, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(task->child_process(), nullptr, WAIT_MS);

        relay.frozen = false;
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/big.bin").size(), big.size(),
                                  WAIT_MS);
        QVERIFY(settled(task));
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Monitoring, WAIT_MS);
        QCOMPARE(read_file(m_box->workspace() + "/big.bin"), big);
        file_sync_of(&box)->set_enabled(false);
        QVERIFY(settled(task));
    }

    // Runs after the first share one SSH connection to the box, through a socket only the user
    // can reach. A master that dies is noticed: the next run still syncs and a new master
    // replaces it. Switching sync off closes it.
    void runs_share_one_connection()
    {
        QVERIFY(need_service());
        FreezingRelay relay(quint16(m_box->json["port"].toInt())); // counts connections
        QVERIFY(relay.isListening());
        QJsonObject json = m_box->json;
        json["port"] = relay.serverPort();
        QRLBox box(json);
        QRLFileSyncTask *task = task_of(&box);
        const QRLBoxConnection *connection = task->connection();
        file_sync_of(&box)->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(connection->is_open(), WAIT_MS);
        QVERIFY(settled(task));
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(connection->socket_path()).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(info.st_mode & 0777, 0600u);
        const QByteArray dir = QFile::encodeName(QFileInfo(connection->socket_path()).path());
        QCOMPARE(::stat(dir.constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);

        const auto save_reaches_the_box = [&](const QByteArray &content) {
            if (!write_file(task->local_path() + "/saved.txt", content))
                return false;
            return QTest::qWaitFor(
                       [&] { return read_file(m_box->workspace() + "/saved.txt") == content; },
                       WAIT_MS) &&
                   settled(task);
        };
        const int connections = relay.connections;
        for (const QByteArray content : {"one\n", "two\n", "three\n"})
            QVERIFY2(save_reaches_the_box(content), content.constData());
        QCOMPARE(relay.connections, connections);

        const qint64 master = connection->child_process()->pid();
        QCOMPARE(::kill(pid_t(master), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!connection->child_process(), WAIT_MS);
        QVERIFY(!QFileInfo::exists(connection->socket_path()));
        QVERIFY(save_reaches_the_box("after the master died\n"));
        QTRY_VERIFY_WITH_TIMEOUT(connection->is_open(), WAIT_MS);
        QVERIFY(connection->child_process()->pid() != master);
        const int replaced = relay.connections;
        QVERIFY(save_reaches_the_box("over the new master\n"));
        QCOMPARE(relay.connections, replaced);

        file_sync_of(&box)->set_enabled(false);
        QVERIFY(settled(task));
        QTRY_VERIFY_WITH_TIMEOUT(!connection->child_process(), WAIT_MS);
        QVERIFY(!QFileInfo::exists(connection->socket_path()));
    }

    // A run that would delete more than the threshold (100 files, here or on the box), or where
    // one side was emptied, deletes nothing and waits; the user's choice then deletes them on the
    // other side or brings them back.
    void mass_deletions_wait_for_the_user_data()
    {
        QTest::addColumn<bool>("on_box"); // deleted in the box's workspace (else here)
        QTest::addColumn<bool>("all");    // everything deleted: that side is empty
        QTest::addColumn<bool>("folder"); // their folder deleted at once (else each file)
        QTest::addColumn<bool>("go_ahead");
        QTest::addColumn<QString>("reason");
        // Only the watchers' reports start the runs: the first looks at the paths they named.
        QTest::addColumn<bool>("watched");

        const QString on_box = "The sync would delete 100 files on the box;";
        const QString here = "The sync would delete 100 files on this computer;";
        const QString here_empty = "This computer's folder is empty but the box's is not";
        const QString box_empty = "The box's folder is empty but this computer's is not";
        QTest::addRow("100 deleted here, go ahead")
            << false << false << false << true << on_box << false;
        QTest::addRow("100 deleted on the box, restore")
            << true << false << false << false << here << false;
        // A folder counts as the files it holds, whichever side deleted it.
        QTest::addRow("their folder deleted here, go ahead")
            << false << false << true << true << on_box << false;
        QTest::addRow("their folder deleted on the box, restore")
            << true << false << true << false << here << false;
        QTest::addRow("folder emptied here, restore")
            << false << true << false << false << here_empty << false;
        QTest::addRow("box emptied, go ahead")
            << true << true << false << true << box_empty << false;
        QTest::addRow("100 deleted here, watched, go ahead")
            << false << false << false << true << on_box << true;
        QTest::addRow("their folder deleted on the box, watched, restore")
            << true << false << true << false << here << true;
        QTest::addRow("folder emptied here, watched, restore")
            << false << true << false << false << here_empty << true;
        QTest::addRow("box emptied, watched, go ahead")
            << true << true << false << true << box_empty << true;
    }
    void mass_deletions_wait_for_the_user()
    {
        QFETCH(bool, on_box);
        QFETCH(bool, all);
        QFETCH(bool, folder);
        QFETCH(bool, go_ahead);
        QFETCH(QString, reason);
        QFETCH(bool, watched);
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        QTRY_VERIFY_WITH_TIMEOUT(task->box_watched(), WAIT_MS);
        for (int i = 0; i < 100; ++i)
            QVERIFY(write_file(task->local_path() + QStringLiteral("/many/f%1.txt").arg(i), "x\n"));
        QVERIFY(write_file(task->local_path() + "/keep.txt", "kept\n"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_box->workspace() + "/keep.txt") &&
                                     QFileInfo::exists(m_box->workspace() + "/many/f99.txt"),
                                 WAIT_MS);
        QVERIFY(settled(task));
        const QMap<QString, QByteArray> before = tree(task->local_path());
        QCOMPARE(tree(m_box->workspace()), before);

        const QString deleted_side = on_box ? m_box->workspace() : task->local_path();
        const QString other_side = on_box ? task->local_path() : m_box->workspace();
        if (all) {
            clear_dir(deleted_side);
        } else if (folder) {
            QVERIFY(QDir(deleted_side + "/many").removeRecursively());
        } else {
            for (int i = 0; i < 100; ++i)
                QVERIFY(QFile::remove(deleted_side + QStringLiteral("/many/f%1.txt").arg(i)));
        }
        const QMap<QString, QByteArray> after_deletion = tree(deleted_side);
        Runs runs(task);
        if (!watched)
            task->do_sync();
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Waiting, WAIT_MS);
        QVERIFY2(task->waiting_reason().startsWith(reason), qPrintable(task->waiting_reason()));
        QVERIFY(task->state_description().startsWith("State: Waiting! " + reason));
        QVERIFY(settled(task));
        QCOMPARE(tree(other_side), before); // nothing deleted there
        if (watched) {
            // The run over the deleted paths left the decision to one over everything.
            QVERIFY(runs.arguments.size() >= 2);
            QVERIFY(!Runs::paths_of(runs.arguments.first()).isEmpty());
            QVERIFY(Runs::paths_of(runs.arguments.last()).isEmpty());
        }
        if (watched && !all) {
            // A change elsewhere meanwhile syncs, and the deletions go on waiting.
            QVERIFY(write_file(task->local_path() + "/meanwhile.txt", "meanwhile\n"));
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_box->workspace() + "/meanwhile.txt"),
                                     WAIT_MS);
            QVERIFY(settled(task));
            QCOMPARE(task->state(), QRLFileSyncTask::State::Waiting);
            QVERIFY(task->waiting_reason().startsWith(reason));
            QVERIFY(QFile::remove(task->local_path() + "/meanwhile.txt"));
            QVERIFY(QFile::remove(m_box->workspace() + "/meanwhile.txt"));
            QVERIFY(settled(task));
        }
        // Another run, asked for or not, changes nothing of it.
        task->do_sync();
        QTRY_VERIFY_WITH_TIMEOUT(task->child_process(), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Waiting);
        QCOMPARE(tree(other_side), before);

        if (go_ahead)
            task->go_ahead();
        else
            task->restore();
        const QMap<QString, QByteArray> expected = go_ahead ? after_deletion : before;
        QTRY_COMPARE_WITH_TIMEOUT(tree(other_side), expected, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(tree(deleted_side), expected, WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        QVERIFY(task->waiting_reason().isEmpty());
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // Ignored paths stay where they are, on both sides: the box's list (the defaults and the
    // user's own) and the folder's .gitignore files. A change of the list counts from the next
    // run.
    void ignored_paths_stay_on_their_side()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLBoxFileSync *sync = file_sync_of(box.get());
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        sync->set_ignores(QRLSyncIgnores::defaults() + QStringList{"secret.env"});
        QVERIFY(write_file(task->local_path() + "/.gitignore", "*.log\n/dist/\n"));
        QVERIFY(write_file(task->local_path() + "/node_modules/pkg/index.js", "here\n"));
        QVERIFY(write_file(task->local_path() + "/secret.env", "here\n"));
        QVERIFY(write_file(task->local_path() + "/src/main.c", "int main;\n"));
        QVERIFY(m_box->write("dist/app.js", "built in the box\n"));
        QVERIFY(m_box->write("run.log", "box log\n"));
        QVERIFY(m_box->write("node_modules/pkg/index.js", "the box's own\n"));
        task->do_sync();
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/src/main.c"),
                                  QByteArray("int main;\n"), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(read_file(m_box->workspace() + "/.gitignore"), QByteArray("*.log\n/dist/\n"));
        QVERIFY(!QFileInfo::exists(m_box->workspace() + "/secret.env"));
        QCOMPARE(read_file(m_box->workspace() + "/node_modules/pkg/index.js"),
                 QByteArray("the box's own\n"));
        QVERIFY(!QFileInfo::exists(task->local_path() + "/dist"));
        QVERIFY(!QFileInfo::exists(task->local_path() + "/run.log"));
        QCOMPARE(read_file(task->local_path() + "/node_modules/pkg/index.js"),
                 QByteArray("here\n"));
        // The box's menu counts what is left alone here: node_modules and secret.env.
        QTRY_COMPARE_WITH_TIMEOUT(task->ignored_count(), 2, WAIT_MS); // counted off the main thread
        QVERIFY2(task->status_line().endsWith(" · 2 ignored"), qPrintable(task->status_line()));

        // Deleting an ignored folder here deletes nothing in the box; ignored files written
        // beside a change stay here, with the run over the changed paths as with any other.
        Runs runs(task);
        QVERIFY(QDir(task->local_path() + "/node_modules").removeRecursively());
        QVERIFY(write_file(task->local_path() + "/src/debug.log", "here\n"));
        QVERIFY(write_file(task->local_path() + "/src/secret.env", "here\n"));
        QVERIFY(write_file(task->local_path() + "/src/other.c", "x\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/src/other.c"), QByteArray("x\n"),
                                  WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(read_file(m_box->workspace() + "/node_modules/pkg/index.js"),
                 QByteArray("the box's own\n"));
        QVERIFY(!QFileInfo::exists(m_box->workspace() + "/src/debug.log"));
        QVERIFY(!QFileInfo::exists(m_box->workspace() + "/src/secret.env"));
        QVERIFY(!runs.arguments.isEmpty());
        const auto lasting = [&](const QStringList &run) {
            return Runs::lasting_paths_of(run, {task->local_path(), m_box->workspace()});
        };
        QVERIFY(std::any_of(runs.arguments.begin(), runs.arguments.end(), [&](const auto &run) {
            return lasting(run) == QStringList{"src/other.c"};
        }));
        // The run over everything that the new list asks for, once the typing has paused.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::any_of(runs.arguments.begin(), runs.arguments.end(),
                        [](const auto &run) { return Runs::paths_of(run).isEmpty(); }),
            WAIT_MS);
        QVERIFY(settled(task));

        // A folder moved in brings its own .gitignore: what it leaves alone stays here, with
        // the run over that folder alone.
        Runs moved(task);
        QTemporaryDir outside(QRLTest::home() + "/outside-XXXXXX");
        QVERIFY(write_file(outside.path() + "/lib/.gitignore", "*.tmp\n"));
        QVERIFY(write_file(outside.path() + "/lib/a.c", "a\n"));
        QVERIFY(write_file(outside.path() + "/lib/scratch.tmp", "scratch\n"));
        QVERIFY(QDir().rename(outside.path() + "/lib", task->local_path() + "/lib"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/lib/a.c"), QByteArray("a\n"),
                                  WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(moved.arguments.size(), 1);
        QCOMPARE(lasting(moved.arguments.first()), QStringList{"lib"});
        QVERIFY(!QFileInfo::exists(m_box->workspace() + "/lib/scratch.tmp"));

        // Off the list, the next run takes it.
        sync->set_ignores(QRLSyncIgnores::defaults());
        task->do_sync();
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/secret.env"),
                                  QByteArray("here\n"), WAIT_MS);
        QVERIFY(settled(task));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // A box renamed on the service (seen at the next start of the app) keeps its folder, and
    // an edit made there meanwhile reaches the box.
    void a_renamed_box_keeps_its_folder()
    {
        QVERIFY(need_service());
        std::unique_ptr<QRLBox> box = sync_box();
        const QString folder = task_of(box.get())->local_path();
        QVERIFY(settled(task_of(box.get())));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task_of(box.get())));
        QVERIFY(write_file(folder + "/edited.txt", "edited while the app was off\n"));
        box.reset();

        QJsonObject renamed = m_box->json;
        renamed["name"] = "web renamed";
        QRLBox again(renamed);
        QRLFileSyncTask *task = task_of(&again);
        QCOMPARE(task->local_path(), folder);
        file_sync_of(&again)->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/edited.txt"),
                                  QByteArray("edited while the app was off\n"), WAIT_MS);
        QVERIFY(settled(task));
        file_sync_of(&again)->set_enabled(false);
        QVERIFY(settled(task));
    }

    // Changes made without a rename, as editors that write in place and ">>" do, are synced.
    void in_place_changes_reach_the_box()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        const QString log = task->local_path() + "/app.log";
        QVERIFY(write_file(log, "one\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/app.log"), QByteArray("one\n"),
                                  WAIT_MS);
        QVERIFY(settled(task));
        QFile appended(log);
        QVERIFY(appended.open(QIODevice::Append));
        QCOMPARE(appended.write("two\n"), qint64(4));
        appended.close();
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/app.log"),
                                  QByteArray("one\ntwo\n"), WAIT_MS);
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // A folder nobody changes starts no runs: unison's own reading of the files is no change.
    void an_idle_folder_starts_no_runs()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(write_file(task->local_path() + "/a.txt", "a\n"));
        QVERIFY(write_file(task->local_path() + "/docs/b.txt", "b\n"));
        Runs runs(task);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), WAIT_MS);
        QVERIFY(settled(task));
        const qsizetype after_first = runs.arguments.size();
        QTest::qWait(5 * WATCH_LATENCY.count()); // several watcher latencies
        QCOMPARE(runs.arguments.size(), after_first);
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // Permission bits arrive as they are, both ways: a script stays executable, a private file
    // stays private.
    void permissions_travel_both_ways()
    {
        QVERIFY(need_service());
        const QMap<QString, mode_t> modes{
            {"run.sh", 0755}, {"private.sh", 0700}, {"secret.env", 0600}};
        const auto set_mode = [](const QString &path, mode_t mode) {
            return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
        };
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(QDir().mkpath(task->local_path()));
        for (auto it = modes.cbegin(); it != modes.cend(); ++it) {
            const QString from_box = m_box->workspace() + "/box-" + it.key();
            QVERIFY(m_box->write("box-" + it.key(), "#!/bin/sh\n"));
            QVERIFY(set_mode(from_box, it.value()));
            const QString from_here = task->local_path() + "/here-" + it.key();
            QVERIFY(write_file(from_here, "#!/bin/sh\n"));
            QVERIFY(set_mode(from_here, it.value()));
        }
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), WAIT_MS);
        QVERIFY(settled(task));
        const auto mode = [](const QString &path) {
            struct stat info;
            return ::stat(QFile::encodeName(path).constData(), &info) == 0
                       ? QString::number(info.st_mode & 0777, 8)
                       : QStringLiteral("missing");
        };
        for (auto it = modes.cbegin(); it != modes.cend(); ++it) {
            const QString wanted = QString::number(it.value(), 8);
            for (const QString &name : {"box-" + it.key(), "here-" + it.key()}) {
                QCOMPARE(mode(task->local_path() + "/" + name), wanted);
                QCOMPARE(mode(m_box->workspace() + "/" + name), wanted);
            }
        }
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // Deleting locally deletes in the box, also when the folder ends up empty.
    void local_deletions_reach_the_box()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        QVERIFY(write_file(task->local_path() + "/a.txt", "a\n"));
        QVERIFY(write_file(task->local_path() + "/docs/b.txt", "b\n"));
        QTRY_COMPARE_WITH_TIMEOUT(tree(m_box->workspace()).size(), 2, WAIT_MS);
        QVERIFY(settled(task));

        // A few deletions are made on the box by themselves.
        QVERIFY(QFile::remove(task->local_path() + "/a.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_box->workspace() + "/a.txt"), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(read_file(m_box->workspace() + "/docs/b.txt"), QByteArray("b\n"));

        // The folder ends up empty: that waits for the user's go-ahead.
        QVERIFY(QDir(task->local_path() + "/docs").removeRecursively());
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Waiting, WAIT_MS);
        QCOMPARE(read_file(m_box->workspace() + "/docs/b.txt"), QByteArray("b\n"));
        task->go_ahead();
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_box->workspace() + "/a.txt") &&
                                     !QFileInfo::exists(m_box->workspace() + "/docs"),
                                 WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        QVERIFY(tree(m_box->workspace()).isEmpty());
    }

    // A change made in the box arrives without "Sync Now" (the timer is an hour here): the box's
    // watcher runs over the shared connection, and ends with monitoring, leaving no inotifywait
    // behind in the box.
    void changes_in_the_box_arrive_by_themselves()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        QTRY_VERIFY_WITH_TIMEOUT(task->box_watched(), WAIT_MS);
        QVERIFY(task->box_unwatched_reason().isEmpty());
        const auto watchers_in_box = [&] {
            int count = 0;
            const QString workspace = QFileInfo(m_box->workspace()).canonicalFilePath();
            QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
            while (it.hasNext()) {
                const QString dir = it.next();
                if (read_file(dir + "/comm").trimmed() == "inotifywait" &&
                    QFileInfo(dir + "/cwd").canonicalFilePath() == workspace)
                    ++count;
            }
            return count;
        };
        QCOMPARE(watchers_in_box(), 1);

        for (const QByteArray content : {"written in the box\n", "and again\n"}) {
            QVERIFY(m_box->write("src/from-box.txt", content));
            QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/src/from-box.txt"), content,
                                      WAIT_MS);
        }
        // What the box's list leaves alone starts no run.
        QVERIFY(settled(task));
        QTest::qWait(3 * WATCH_LATENCY.count()); // the echo of the last run's own writes, if any
        QVERIFY(settled(task));
        Runs runs(task);
        QVERIFY(m_box->write("node_modules/pkg/index.js", "the box's own\n"));
        QTest::qWait(5 * WATCH_LATENCY.count()); // several watcher latencies
        QCOMPARE(runs.arguments.size(), 0);

        // A watcher whose session died is started again, and what changed meanwhile arrives.
        const qint64 session = task->remote_watcher()->child_process()->pid();
        QCOMPARE(::kill(pid_t(session), SIGKILL), 0);
        QVERIFY(m_box->write("meanwhile.txt", "while unwatched\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/meanwhile.txt"),
                                  QByteArray("while unwatched\n"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(task->box_watched(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(watchers_in_box(), 1, WAIT_MS);

        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
        QTRY_VERIFY_WITH_TIMEOUT(!task->remote_watcher()->child_process(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(watchers_in_box(), 0, WAIT_MS);
    }

    // A change on either side takes one run: the other side's watcher reporting the run's own
    // writes (unison's final rename in the box, its writes here) starts none. An edit of the
    // same file right after the run is no echo and syncs.
    void a_change_takes_one_run_data()
    {
        QTest::addColumn<bool>("in_box");
        QTest::addRow("saved here") << false;
        QTest::addRow("written in the box") << true;
    }
    void a_change_takes_one_run()
    {
        QFETCH(bool, in_box);
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        QTRY_VERIFY_WITH_TIMEOUT(task->box_watched(), WAIT_MS);
        QTest::qWait(1500); // the first run's own writes, if any were reported
        QVERIFY(settled(task));
        const QString here = task->local_path() + "/src/note.txt";
        const QString there = m_box->workspace() + "/src/note.txt";
        const auto write = [&](bool box_side, const QByteArray &content) {
            return box_side ? m_box->write("src/note.txt", content) : write_file(here, content);
        };

        Runs runs(task);
        // The run looks only at what the watcher saw: the new folder, then the file.
        for (const QByteArray content : {"first\n", "second, longer\n"}) {
            const qsizetype before = runs.arguments.size();
            QVERIFY(write(in_box, content));
            QTRY_COMPARE_WITH_TIMEOUT(read_file(in_box ? here : there), content, WAIT_MS);
            QVERIFY(settled(task));
            QTest::qWait(2000); // several watcher latencies
            QVERIFY(settled(task));
            QCOMPARE(runs.arguments.size(), before + 1);
            QCOMPARE(Runs::lasting_paths_of(runs.arguments.last(),
                                            {task->local_path(), m_box->workspace()}),
                     QStringList{before == 0 ? "src" : "src/note.txt"});
        }

        // The copy the run wrote is edited the moment the run has ended: that edit comes back.
        QVERIFY(write(in_box, "third\n"));
        bool edited = false;
        const QMetaObject::Connection edit =
            QObject::connect(task, &QRLFileSyncTask::run_finished, task, [&] {
                if (!edited)
                    edited = write(!in_box, "fourth, in the run's wake\n");
            });
        QTRY_VERIFY_WITH_TIMEOUT(edited, WAIT_MS);
        QObject::disconnect(edit);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(in_box ? there : here),
                                  QByteArray("fourth, in the run's wake\n"), WAIT_MS);
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // What changed while the sync was off (the app not running) no watcher saw: the run that
    // comes when it is back on looks at everything, and takes both sides' changes.
    void changes_made_while_stopped_come_with_a_whole_run()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        QVERIFY(write_file(task->local_path() + "/deep/a/b/kept.txt", "kept\n"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_box->workspace() + "/deep/a/b/kept.txt"),
                                 WAIT_MS);
        QVERIFY(settled(task));

        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
        QVERIFY(write_file(task->local_path() + "/deep/a/b/kept.txt", "edited here\n"));
        QVERIFY(m_box->write("deep/a/from-box.txt", "written in the box\n"));
        Runs runs(task);
        file_sync_of(box.get())->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/deep/a/from-box.txt"),
                                  QByteArray("written in the box\n"), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/deep/a/b/kept.txt"),
                                  QByteArray("edited here\n"), WAIT_MS);
        QVERIFY(settled(task));
        QVERIFY(!runs.arguments.isEmpty());
        QCOMPARE(Runs::paths_of(runs.arguments.first()), QStringList());
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // Both sides hold files before their first sync: nothing syncs until the user says which
    // side wins where they differ; files on one side only reach the other either way.
    void a_first_sync_of_two_full_sides_asks_data()
    {
        using Choice = QRLFileSyncTask::FirstSyncChoice;
        QTest::addColumn<Choice>("choice");
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<bool>("copy");
        QTest::addRow("this computer's") << Choice::UseLocal << QByteArray("here\n") << false;
        QTest::addRow("the box's") << Choice::UseBox << QByteArray("box\n") << false;
        QTest::addRow("both") << Choice::KeepBoth << QByteArray("box\n") << true;
    }
    void a_first_sync_of_two_full_sides_asks()
    {
        QFETCH(QRLFileSyncTask::FirstSyncChoice, choice);
        QFETCH(QByteArray, kept);
        QFETCH(bool, copy);
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(write_file(task->local_path() + "/both.txt", "here\n"));
        QVERIFY(write_file(task->local_path() + "/here-only.txt", "here\n"));
        QVERIFY(m_box->write("both.txt", "box\n"));
        QVERIFY(m_box->write("box-only.txt", "box\n"));
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task->first_sync_pending(), WAIT_MS);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Waiting);
        QVERIFY2(task->waiting_reason().contains("1 here only, 1 in the box only, 1 different"),
                 qPrintable(task->waiting_reason()));
        // Nothing moves meanwhile, whatever changes.
        QVERIFY(write_file(task->local_path() + "/later.txt", "later\n"));
        task->do_sync();
        QTest::qWait(4 * WATCH_LATENCY.count()); // the watcher's report of it too
        QVERIFY(!task->child_process());
        QVERIFY(!QFileInfo::exists(m_box->workspace() + "/here-only.txt"));
        QVERIFY(!QFileInfo::exists(m_box->workspace() + "/later.txt"));
        QVERIFY(!QFileInfo::exists(task->local_path() + "/box-only.txt"));
        task->go_ahead(); // not a deletion question
        QVERIFY(task->first_sync_pending());

        task->choose_first_sync(choice);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/later.txt"),
                                  QByteArray("later\n"), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        QVERIFY(!task->first_sync_pending());
        for (const QString &root : {task->local_path(), m_box->workspace()}) {
            QCOMPARE(read_file(root + "/both.txt"), kept);
            QCOMPARE(read_file(root + "/here-only.txt"), QByteArray("here\n"));
            QCOMPARE(read_file(root + "/box-only.txt"), QByteArray("box\n"));
        }
        QCOMPARE(task->conflict_copies().size(), copy ? 1 : 0);
        if (copy)
            QCOMPARE(read_file(task->conflict_copies().first()), QByteArray("here\n"));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // A first sync into an empty side copies the tree in bulk: both sides end as unison's own
    // first sync leaves them (contents, modes, links, empty folders, what the rules leave
    // alone), the unison run after the copy records them without moving anything, and so does
    // the next one.
    void a_first_sync_into_an_empty_side_data()
    {
        QTest::addColumn<bool>("to_box");
        QTest::addRow("a new box") << true;
        QTest::addRow("a new folder") << false;
    }
    void a_first_sync_into_an_empty_side()
    {
        QFETCH(bool, to_box);
        QVERIFY(need_service());
        QTemporaryDir source;
        QVERIFY(QFile::setPermissions(source.path(), QFile::Permissions(0x7755))); // as both roots
        make_developer_tree(source.path());
        if (QTest::currentTestFailed())
            return;
        const auto restore = qScopeGuard([this] { m_app.timing.bulk_first_copy = true; });
        QMap<QString, QString> here[2];
        QMap<QString, QString> there[2];
        int items[2] = {}; // what the user is told the first sync moved
        for (const bool bulk : {false, true}) {
            m_app.timing.bulk_first_copy = bulk;
            {
                const std::unique_ptr<QRLBox> box = m_box->make_box();
                QRLFileSyncTask *task = task_of(box.get());
                const QString into = to_box ? task->local_path() : m_box->workspace();
                QVERIFY(QDir().mkpath(into));
                QCOMPARE(QProcess::execute("cp", {"-a", source.path() + "/.", into}), 0);
                if (!to_box && ::getuid() == 0)
                    QCOMPARE(QProcess::execute("chown", {"-hR", "quarlo:quarlo", into}), 0);
                QList<QRLFileSyncRunResult> runs; // unison's, probes aside
                int probes = 0;
                QObject::connect(task, &QRLFileSyncTask::run_finished, task,
                                 [&runs, &probes](const QRLFileSyncRunResult &result) {
                                     if (result.run.kind == QRLFileSyncRun::Probe)
                                         ++probes;
                                     else
                                         runs << result;
                                 });
                file_sync_of(box.get())->set_enabled(true);
                QTRY_VERIFY_WITH_TIMEOUT(!runs.isEmpty(), WAIT_MS);
                QVERIFY(settled(task));
                QVERIFY(runs.first().outcome.synced);
                QCOMPARE(runs.first().items_transferred == 0, bulk);
                // An empty box has nothing a probe could find on both sides.
                QCOMPARE(probes, to_box && !bulk ? 1 : 0);
                here[bulk] = snapshot(task->local_path());
                there[bulk] = snapshot(m_box->workspace());
                items[bulk] = task->last_items_transferred();

                const qsizetype before = runs.size();
                task->do_sync();
                QTRY_VERIFY_WITH_TIMEOUT(runs.size() > before, WAIT_MS);
                QVERIFY(settled(task));
                QCOMPARE(runs.last().items_transferred, 0);
                QCOMPARE(snapshot(task->local_path()), here[bulk]);
                QCOMPARE(snapshot(m_box->workspace()), there[bulk]);
                file_sync_of(box.get())->set_enabled(false);
                QVERIFY(settled(task));
            }
            cleanup();
        }
        QCOMPARE(here[true], here[false]);
        QCOMPARE(there[true], there[false]);
        QCOMPARE(items[true], items[false]);
        const QMap<QString, QString> &copied = to_box ? there[true] : here[true];
        for (const char *path : {"run.sh", "empty", "deep/a/b/c", "dangling", ".x~"})
            QVERIFY2(copied.contains(path), path);
        for (const char *path : {"node_modules", ".git", "cache.pyc"})
            QVERIFY2(!copied.contains(path), path);
        QCOMPARE(copied.value("run.sh").left(3), QString("755"));
    }

    // The folder deleted while synced: the box's files come back, and the watcher watches the
    // new folder (the timer is an hour here), with the state true to it.
    void a_deleted_folder_is_watched_again()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        QVERIFY(write_file(task->local_path() + "/a.txt", "a\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/a.txt"), QByteArray("a\n"),
                                  WAIT_MS);
        QVERIFY(settled(task));

        QVERIFY(QDir(task->local_path()).removeRecursively());
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/a.txt"), QByteArray("a\n"),
                                  WAIT_MS);
        QVERIFY(settled(task));
        QVERIFY(write_file(task->local_path() + "/new.txt", "new\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/new.txt"), QByteArray("new\n"),
                                  20000);
        QVERIFY(settled(task));
        QVERIFY(write_file(task->local_path() + "/deep/later.txt", "later\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/deep/later.txt"),
                                  QByteArray("later\n"), 20000);
        QVERIFY(settled(task));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // A folder that is a symbolic link, or below one, is not synced: neither the link target's
    // files go to the box nor the box's into the target, and the state says why. Once a folder
    // is there again, the sync goes on by itself.
    void a_linked_folder_is_not_synced_data()
    {
        QTest::addColumn<bool>("quarlo_linked"); // ~/Quarlo is the link (else the box's folder)
        QTest::addRow("the box's folder is a link") << false;
        QTest::addRow("~/Quarlo is a link") << true;
    }
    void a_linked_folder_is_not_synced()
    {
        QFETCH(bool, quarlo_linked);
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        QVERIFY(m_box->write("in-box.txt", "box\n"));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));

        QTemporaryDir elsewhere(QRLTest::home() + "/elsewhere-XXXXXX");
        const QString quarlo = QRLTest::home() + "/Quarlo";
        const QString link = quarlo_linked ? quarlo : task->local_path();
        const QString target =
            quarlo_linked ? elsewhere.path() + "/" + QFileInfo(task->local_path()).fileName()
                          : elsewhere.path();
        QVERIFY(write_file(target + "/outside.txt", "not for the box\n"));
        QVERIFY(QDir(link).removeRecursively());
        QVERIFY(QDir().mkpath(QFileInfo(link).path()));
        QVERIFY2(::symlink(QFile::encodeName(elsewhere.path()).constData(),
                           QFile::encodeName(link).constData()) == 0,
                 std::strerror(errno));

        file_sync_of(box.get())->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Error, WAIT_MS);
        const QString message = task->last_error_message().toString();
        QVERIFY2(message.startsWith(link + " is a symbolic link (to " + elsewhere.path() + ")"),
                 qPrintable(message));
        QVERIFY(task->status_line().contains("symbolic link"));
        task->do_sync();
        QTest::qWait(1000);
        QVERIFY(settled(task));
        QVERIFY(!QFileInfo::exists(m_box->workspace() + "/outside.txt"));
        QVERIFY(!QFileInfo::exists(target + "/in-box.txt"));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Error);

        QVERIFY(QFile::remove(link));
        QVERIFY(QDir().mkpath(task->local_path()));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/in-box.txt"),
                                  QByteArray("box\n"), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        QVERIFY(!QFileInfo::exists(m_box->workspace() + "/outside.txt"));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // A file in conflict whose run keeps failing (this computer's version does not fit in the
    // folder of kept files): every retry finds the conflict again, yet that version is kept
    // once, not once a retry; once there is room the box's version takes the file's place.
    void a_failing_run_keeps_one_copy_of_a_conflict()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        SmallDisk disk(QRLFileSyncBackups::local_root(QFileInfo(task->local_path()).fileName()));
        if (!disk.mounted())
            QSKIP("mounting a tmpfs needs root");
        QVERIFY(write_file(task->local_path() + "/notes.txt", "base\n"));
        QTRY_COMPARE_WITH_TIMEOUT(tree(m_box->workspace()).size(), 1, WAIT_MS);
        QVERIFY(settled(task));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
        const QByteArray mine(2 * 1024 * 1024, 'h');
        QVERIFY(write_file(task->local_path() + "/notes.txt", mine));
        QVERIFY(m_box->write("notes.txt", "edited in the box\n"));
        int runs = 0;
        QObject::connect(task, &QRLFileSyncTask::run_finished, task, [&runs] { ++runs; });
        file_sync_of(box.get())->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(runs >= 5, WAIT_MS);
        const auto copies = [&] {
            return QDir(task->local_path()).entryList({"notes*conflict*"}, QDir::Files);
        };
        // This computer's version is still in the file, or in the one copy.
        QVERIFY2(copies().size() <= 1, qPrintable(copies().join(' ')));
        // Between retries: a run going on may have made a copy it has not looked at yet.
        QTRY_COMPARE_WITH_TIMEOUT(task->conflict_copies().size(), copies().size(), WAIT_MS);
        QCOMPARE(task->conflict_copies().isEmpty() ? read_file(task->local_path() + "/notes.txt")
                                                   : read_file(task->conflict_copies().first()),
                 mine);

        QVERIFY(disk.grow());
        task->do_sync();
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/notes.txt"),
                                  QByteArray("edited in the box\n"), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(copies().size(), 1);
        QCOMPARE(task->conflict_copies().size(), 1);
        QCOMPARE(read_file(task->conflict_copies().first()), mine);
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // Deleted here while changed in the box: nothing of this computer's is lost by keeping the
    // box's version, which stays at its path on both sides, with no conflict copy.
    void a_box_edit_wins_over_a_local_deletion()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QVERIFY(settled(task));
        QVERIFY(write_file(task->local_path() + "/view.js", "base\n"));
        QVERIFY(write_file(task->local_path() + "/other.js", "other\n"));
        QTRY_COMPARE_WITH_TIMEOUT(tree(m_box->workspace()).size(), 2, WAIT_MS);
        QVERIFY(settled(task));

        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(QFile::remove(task->local_path() + "/view.js"));
        QVERIFY(m_box->write("view.js", "edited in the box\n"));
        file_sync_of(box.get())->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/view.js"),
                                  QByteArray("edited in the box\n"), WAIT_MS);
        QVERIFY(settled(task));
        task->do_sync(); // a later run keeps it too
        QTRY_VERIFY_WITH_TIMEOUT(task->child_process(), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(read_file(m_box->workspace() + "/view.js"), QByteArray("edited in the box\n"));
        QCOMPARE(tree(task->local_path()), tree(m_box->workspace()));
        QCOMPARE(tree(task->local_path()).size(), 2);
        QVERIFY(task->conflict_copies().isEmpty());
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // The counters say what the sync did: the run that brought 61 files here, not the run the
    // writes of those files here led to, which had nothing to do; and while deletions wait for
    // the user, other changes sync and "Synced ... ago" goes on.
    void counters_say_what_the_sync_did()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), WAIT_MS); // a first sync
        QVERIFY(settled(task));
        file_sync_of(box.get())->set_enabled(false); // the 60 come in one run
        for (int i = 0; i < 60; ++i)
            QVERIFY(m_box->write(QStringLiteral("f%1.txt").arg(i), "x\n"));
        QVERIFY(m_box->write("keep.txt", "kept\n")); // the box is never emptied
        file_sync_of(box.get())->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(tree(task->local_path()).size(), 61, WAIT_MS);
        QVERIFY(settled(task));
        QTest::qWait(2000); // the watcher's run after it
        QVERIFY(settled(task));
        QCOMPARE(task->last_items_transferred(), 61);

        for (int i = 0; i < 60; ++i)
            QVERIFY(QFile::remove(m_box->workspace() + QStringLiteral("/f%1.txt").arg(i)));
        task->do_sync();
        QTRY_COMPARE_WITH_TIMEOUT(task->state(), QRLFileSyncTask::State::Waiting, WAIT_MS);
        QVERIFY(settled(task));
        const QDateTime waiting_since = task->last_synced_at();
        QTest::qWait(1100);
        QVERIFY(write_file(task->local_path() + "/meanwhile.txt", "meanwhile\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/meanwhile.txt"),
                                  QByteArray("meanwhile\n"), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Waiting);
        QVERIFY2(task->last_synced_at() > waiting_since,
                 qPrintable(task->last_synced_at().toString()));
        QCOMPARE(task->last_items_transferred(), 1);
        task->restore();
        QTRY_COMPARE_WITH_TIMEOUT(tree(m_box->workspace()).size(), 62, WAIT_MS);
        QVERIFY(settled(task));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }

    // A file written to while unison sends it to the box: the transfer is given up and tried
    // again, and unison's partial copy does not stay behind in the box's workspace.
    void partial_copies_do_not_stay_in_the_box_data()
    {
        QTest::addColumn<bool>("update"); // the box has an older version (else a new file)
        QTest::addRow("new file") << false;
        QTest::addRow("updated file") << true;
    }
    void partial_copies_do_not_stay_in_the_box()
    {
        QFETCH(bool, update);
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = sync_box();
        QRLFileSyncTask *task = task_of(box.get());
        // The first sync is over (into an empty box it would copy the file in bulk).
        QTRY_VERIFY_WITH_TIMEOUT(task->last_synced_at().isValid(), WAIT_MS);
        QVERIFY(settled(task));
        const QString big = task->local_path() + "/big.bin";
        QVERIFY(QDir().mkpath(task->local_path()));
        const auto write_big = [&](char fill) {
            QByteArray chunk(1 << 20, fill);
            QFile file(big);
            if (!file.open(QIODevice::WriteOnly))
                return false;
            for (int i = 0; i < 150; ++i) {
                chunk[i] = char(i * fill);
                if (file.write(chunk) != chunk.size())
                    return false;
            }
            return true;
        };
        if (update) {
            QVERIFY(write_big('a'));
            QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(m_box->workspace() + "/big.bin").size(),
                                      QFileInfo(big).size(), WAIT_MS);
            QVERIFY(settled(task));
        }
        QVERIFY(write_big('b'));
        // Written to once its copy in the box has begun: the run gives up on it.
        bool given_up = false;
        const QMetaObject::Connection watch = connect(
            task, &QRLFileSyncTask::run_finished, this, [&](const QRLFileSyncRunResult &result) {
                for (const QRLFileSyncReport::Failure &failure : result.failures)
                    given_up = given_up || failure.changed_meanwhile();
            });
        const auto partial = [this] {
            return QDir(m_box->workspace()).entryList({".unison*"}, QDir::Files | QDir::Hidden);
        };
        QTRY_VERIFY_WITH_TIMEOUT(!partial().isEmpty(), WAIT_MS);
        {
            QFile file(big);
            QVERIFY(file.open(QIODevice::Append));
            QVERIFY(file.write("more") == 4);
        }
        QTRY_VERIFY_WITH_TIMEOUT(given_up, WAIT_MS);
        disconnect(watch);
        QVERIFY(given_up);
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(m_box->workspace() + "/big.bin").size(),
                                  QFileInfo(big).size(), WAIT_MS);
        QVERIFY(settled(task));
        QTRY_COMPARE_WITH_TIMEOUT(partial(), QStringList(), 10000);
        QCOMPARE(QDir(task->local_path()).entryList({".unison*"}, QDir::Files | QDir::Hidden),
                 QStringList());
        QCOMPARE(read_file(m_box->workspace() + "/big.bin"), read_file(big));
        file_sync_of(box.get())->set_enabled(false);
        QVERIFY(settled(task));
    }
};

QRL_TEST_MAIN(TestFileSyncTask)
#include "tst_QRLFileSyncTask.moc"
