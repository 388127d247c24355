// The boxes in the user's SSH configuration: our one Include line at the top of ~/.ssh/config
// with every other byte of the user's file kept, files we may not write left alone, the app's
// own file following the boxes, and real OpenSSH resolving and logging in through it.
#include "FileSyncFixture.h"
#include "QRLAPI.h"
#include "QRLBoxCollection.h"
#include "QRLEditor.h"
#include "QRLFileSyncFolders.h"
#include "QRLManagedSSHConfig.h"
#include "QRLPreferences.h"
#include "QRLSSHConfigInclude.h"
#include "QRLTerminal.h"

#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <sys/stat.h>

using namespace FileSyncFixture;

namespace {

enum Setup { Plain, NoSSHFolder, Symlink, ReadOnly, GroupReadable };
using Outcome = QRLSSHConfigInclude::Outcome;

mode_t mode_of(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

ino_t inode_of(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// "ssh -G" output as option -> value (the first value of each).
QHash<QString, QString> resolved(const QString &config, const QString &host)
{
    QProcess ssh;
    ssh.start(QStringLiteral("ssh"), {QStringLiteral("-F"), config, QStringLiteral("-G"), host});
    QHash<QString, QString> options;
    if (!ssh.waitForFinished(20000) || ssh.exitCode() != 0)
        return options;
    for (const QByteArray &line : ssh.readAllStandardOutput().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        const QString key = QString::fromUtf8(line.left(space));
        if (space > 0 && !options.contains(key))
            options.insert(key, QString::fromUtf8(line.mid(space + 1)));
    }
    return options;
}

QJsonObject box_json(qint64 id, const QString &name, const QString &host = QString(), int port = 0,
                     const QString &state = QStringLiteral("running"))
{
    QJsonObject box{{"id", id}, {"name", name}, {"state", state}};
    if (!host.isNull())
        box.insert(QStringLiteral("host"), host);
    if (port)
        box.insert(QStringLiteral("port"), port);
    return box;
}

// An API whose session is on, boxes merged from JSON, and the app's key pair.
struct Session
{
    QRLAPI api;
    QRLBoxCollection boxes;
    QRLSSHKeyPair key_pair;
    QRLUser user; // no id: no folders recorded
    QTemporaryDir dir;
    // OpenSSH reads the file we write, as where HOME is the account's home.
    QRLManagedSSHConfig::Paths paths{dir.filePath(QStringLiteral("config/Quarlo/ssh_config")),
                                     dir.filePath(QStringLiteral(".ssh/config")),
                                     dir.filePath(QStringLiteral(".ssh/config"))};

    Session()
    {
        api.set_signed_in(true);
        key_pair.find_keys();
    }
    void set_boxes(const QJsonArray &list)
    {
        QVERIFY(!boxes.merge(QJsonObject{{"boxes", list}}));
        boxes.set_last_fetch_error(std::nullopt);
    }
    QByteArray managed() const { return read_file(paths.managed_file); }
};

} // namespace

class tst_QRLManagedSSHConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        install_settings_and_store();
        // The app's key pair in the private HOME, as after the first start.
        QRLSSHKeyPair key_pair;
        key_pair.generate();
    }
    void init() { install_settings_and_store(); }

    void include_line_goes_on_top_and_nothing_else_changes_data()
    {
        QTest::addColumn<int>("setup");
        QTest::addColumn<QByteArray>("original"); // null: no file
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QByteArray>("expected"); // @C@: our comment, @I@: our Include line

        const QByteArray ours = "@C@\n@I@\n";
        QTest::addRow("no ~/.ssh")
            << int(NoSSHFolder) << QByteArray() << int(Outcome::Written) << ours;
        QTest::addRow("no config") << int(Plain) << QByteArray() << int(Outcome::Written) << ours;
        QTest::addRow("empty") << int(Plain) << QByteArray("") << int(Outcome::Written) << ours;
        QTest::addRow("Host * first")
            << int(Plain) << QByteArray("Host *\n    User bob\n    Port 2200\n")
            << int(Outcome::Written) << ours + "Host *\n    User bob\n    Port 2200\n";
        QTest::addRow("Match first")
            << int(Plain) << QByteArray("Match host *.example\n  User x\n\nHost a\n  Port 2\n")
            << int(Outcome::Written)
            << ours + "Match host *.example\n  User x\n\nHost a\n  Port 2\n";
        QTest::addRow("the user's own Include")
            << int(Plain) << QByteArray("Include ~/.ssh/work_config\n\nHost *\n  Compression yes\n")
            << int(Outcome::Written)
            << ours + "Include ~/.ssh/work_config\n\nHost *\n  Compression yes\n";
        QTest::addRow("comment first") << int(Plain) << QByteArray("# mine\nHost a\n")
                                       << int(Outcome::Written) << ours + "# mine\nHost a\n";
        QTest::addRow("CRLF") << int(Plain) << QByteArray("Host *\r\n    User bob\r\n")
                              << int(Outcome::Written)
                              << QByteArray("@C@\r\n@I@\r\nHost *\r\n    User bob\r\n");
        QTest::addRow("no final newline") << int(Plain) << QByteArray("Host a\n  Port 2")
                                          << int(Outcome::Written) << ours + "Host a\n  Port 2";
        QTest::addRow("ours already on top") << int(Plain) << ours + "Host a\n"
                                             << int(Outcome::Unchanged) << QByteArray();
        QTest::addRow("ours inside a Host block, twice")
            << int(Plain) << QByteArray("Host a\n  Port 2\n  @I@\n@I@\n") << int(Outcome::Written)
            << ours + "Host a\n  Port 2\n";
        QTest::addRow("a 0644 file keeps its mode") << int(GroupReadable) << QByteArray("Host a\n")
                                                    << int(Outcome::Written) << ours + "Host a\n";
        QTest::addRow("symbolic link")
            << int(Symlink) << QByteArray("Host a\n") << int(Outcome::NotWritable) << QByteArray();
        QTest::addRow("symbolic link with the line added by hand")
            << int(Symlink) << QByteArray("@I@\nHost a\n") << int(Outcome::Unchanged)
            << QByteArray();
        QTest::addRow("read-only")
            << int(ReadOnly) << QByteArray("Host a\n") << int(Outcome::NotWritable) << QByteArray();
    }
    void include_line_goes_on_top_and_nothing_else_changes()
    {
        QFETCH(int, setup);
        QFETCH(QByteArray, original);
        QFETCH(int, outcome);
        QFETCH(QByteArray, expected);

        QTemporaryDir home;
        const QString ssh_dir = home.filePath(QStringLiteral(".ssh"));
        const QString config = ssh_dir + QStringLiteral("/config");
        QRLSSHConfigInclude include(config,
                                    home.filePath(QStringLiteral(".config/Quarlo/ssh_config")));
        const auto fill = [&](QByteArray text) {
            return text.replace("@C@", QRLSSHConfigInclude::comment_line())
                .replace("@I@", include.include_line());
        };
        original = original.isNull() ? original : fill(original);
        expected = fill(expected);

        if (setup != NoSSHFolder)
            QVERIFY(QDir().mkpath(ssh_dir));
        const QString target = home.filePath(QStringLiteral("dotfiles-ssh-config"));
        if (!original.isNull())
            QVERIFY(write_file(setup == Symlink ? target : config, original));
        if (setup == Symlink)
            QVERIFY(QFile::link(target, config));
        if (setup == ReadOnly)
            QVERIFY(::chmod(QFile::encodeName(config).constData(), 0400) == 0);
        if (setup == GroupReadable || setup == Plain)
            ::chmod(QFile::encodeName(config).constData(), setup == Plain ? 0600 : 0644);
        const ino_t inode_before = inode_of(config);

        const QRLSSHConfigInclude::Result result = include.install();
        QCOMPARE(int(result.outcome), outcome);
        QCOMPARE(result.reason.isEmpty(), outcome != int(Outcome::NotWritable));
        if (outcome != int(Outcome::Written)) {
            // Not touched at all: same file, same bytes (and a link stays a link).
            QCOMPARE(inode_of(config), inode_before);
            QCOMPARE(read_file(config), original);
            QCOMPARE(QFileInfo(config).isSymLink(), setup == Symlink);
            // Taking out what is not there changes nothing either; ours by hand stays.
            QCOMPARE(int(include.remove().outcome),
                     original.contains(include.include_line())
                         ? int(setup == Plain ? Outcome::Written : Outcome::NotWritable)
                         : int(Outcome::Unchanged));
            return;
        }
        QCOMPARE(read_file(config), expected);
        QCOMPARE(mode_of(config), setup == GroupReadable ? mode_t(0644) : mode_t(0600));
        if (setup == NoSSHFolder)
            QCOMPARE(mode_of(ssh_dir), mode_t(0700));
        // A second run finds it done and leaves the file alone.
        const ino_t written = inode_of(config);
        QCOMPARE(int(include.install().outcome), int(Outcome::Unchanged));
        QCOMPARE(inode_of(config), written);

        // Taking it out gives the user's file back byte for byte (minus earlier copies of ours).
        QCOMPARE(int(include.remove().outcome), int(Outcome::Written));
        QCOMPARE(read_file(config), expected.mid(fill(QByteArray("@C@\n@I@\n")).size() +
                                                 (expected.contains("\r\n") ? 2 : 0)));
    }

    void entries_follow_the_boxes()
    {
        Session session;
        session.set_boxes(
            {box_json(3, QStringLiteral("Web"), QStringLiteral("10.0.0.3"), 2203),
             box_json(7, QStringLiteral("web"), QStringLiteral("10.0.0.7"), 2207),
             box_json(9, QStringLiteral("db"), QString(), 0, QStringLiteral("stopped")),
             box_json(11, QStringLiteral(".."), QStringLiteral("h;rm -rf x"), 22)});
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        QTRY_VERIFY(session.managed().contains("Host web.quarlo\n"));

        const QString key = session.key_pair.private_key_path();
        const QString known_hosts = QRLTest::home() + QStringLiteral("/.ssh/known_hosts");
        const auto entry = [&](const QByteArray &alias, const QByteArray &host, int port) {
            return "\nHost " + alias + "\n    HostName " + host + "\n    Port " +
                   QByteArray::number(port) + "\n    User " + login_name().toUtf8() +
                   "\n    IdentityFile " + key.toUtf8() + "\n    IdentitiesOnly yes\n" +
                   "    UserKnownHostsFile " + known_hosts.toUtf8() +
                   "\n    StrictHostKeyChecking accept-new\n";
        };
        const QByteArray header = session.managed().left(session.managed().indexOf('\n') + 1);
        QVERIFY(header.startsWith("# "));
        // Same folder name: the older box keeps the plain alias. No address: no entry. A name
        // and host that are no names are cleaned.
        QCOMPARE(session.managed(), header + entry("web.quarlo", "10.0.0.3", 2203) +
                                        entry("web-7.quarlo", "10.0.0.7", 2207) +
                                        entry("box-11.quarlo", "hrm-rfx", 22));
        QCOMPARE(config.alias_for(9), QStringLiteral("db.quarlo"));
        QCOMPARE(mode_of(session.paths.managed_file), mode_t(0600));

        // A box started elsewhere gets its new port at once; a state change alone writes
        // nothing.
        ino_t inode = inode_of(session.paths.managed_file);
        session.boxes.find_box_by_id(3)->set_state(QStringLiteral("stopped"));
        QTest::qWait(50);
        QCOMPARE(inode_of(session.paths.managed_file), inode);
        session.boxes.find_box_by_id(3)->set_port(2299);
        QTRY_VERIFY2(session.managed().contains(entry("web.quarlo", "10.0.0.3", 2299)),
                     session.managed().constData());
        QVERIFY(inode_of(session.paths.managed_file) != inode);
        session.boxes.find_box_by_id(9)->update_attributes(
            box_json(9, QStringLiteral("db"), QStringLiteral("10.0.0.9"), 2209));
        QTRY_VERIFY(session.managed().contains(entry("db.quarlo", "10.0.0.9", 2209)));

        // Sign-out empties the file.
        session.api.set_signed_in(false);
        session.boxes.clear();
        QTRY_COMPARE(session.managed(), header);
        QCOMPARE(mode_of(session.paths.managed_file), mode_t(0600));
    }

    // The alias is the box's folder under ~/Quarlo as recorded for it: the box that took "web"
    // first keeps it (also renamed), a later box with the same name gets its own.
    void aliases_are_the_boxes_recorded_folders()
    {
        Session session;
        session.user.set_id(42);
        QCOMPARE(QRLFileSyncFolders::folder_for(42, 7, QStringLiteral("web")),
                 QStringLiteral("web"));
        session.set_boxes({box_json(3, QStringLiteral("web"), QStringLiteral("10.0.0.3"), 2203),
                           box_json(7, QStringLiteral("web"), QStringLiteral("10.0.0.7"), 2207)});
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        config.write_now();
        QCOMPARE(config.alias_for(7), QStringLiteral("web.quarlo"));
        QCOMPARE(config.alias_for(3), QRLFileSyncFolders::folder_for(42, 3, QStringLiteral("web")) +
                                          QStringLiteral(".quarlo"));
        QCOMPARE(config.alias_for(3), QStringLiteral("web-3.quarlo"));
        QVERIFY(session.managed().contains("Host web-3.quarlo\n    HostName 10.0.0.3\n"));
        QVERIFY(session.managed().contains("Host web.quarlo\n    HostName 10.0.0.7\n"));

        session.boxes.find_box_by_id(7)->set_name(QStringLiteral("site"));
        config.write_now();
        QCOMPARE(config.alias_for(7), QStringLiteral("web.quarlo"));
    }

    // What Open Shell and "quarloctl ssh" give ssh: the alias only where ssh finds its entry.
    void ssh_destination_only_where_the_entry_is_in_effect_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("alias");
        QTest::addRow("in effect") << QString() << true;
        QTest::addRow("OpenSSH reads another home's file") << QStringLiteral("other home") << false;
        QTest::addRow("switched off") << QStringLiteral("off") << false;
        QTest::addRow("box without an address") << QStringLiteral("no address") << false;
        QTest::addRow("~/.ssh/config is a link") << QStringLiteral("link") << false;
    }
    void ssh_destination_only_where_the_entry_is_in_effect()
    {
        QFETCH(QString, change);
        QFETCH(bool, alias);
        Session session;
        if (change == QLatin1String("other home"))
            session.paths.openssh_user_config =
                session.dir.filePath(QStringLiteral("home/.ssh/config"));
        if (change == QLatin1String("link")) {
            QVERIFY(write_file(session.dir.filePath(QStringLiteral("dotfiles")), "Host a\n"));
            QVERIFY(QDir().mkpath(QFileInfo(session.paths.user_config).path()));
            QVERIFY(QFile::link(session.dir.filePath(QStringLiteral("dotfiles")),
                                session.paths.user_config));
        }
        session.set_boxes(
            {change == QLatin1String("no address")
                 ? box_json(1, QStringLiteral("-oweb"))
                 : box_json(1, QStringLiteral("-oweb"), QStringLiteral("10.0.0.1"), 22)});
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        if (change == QLatin1String("off"))
            config.set_enabled(false);
        const QStringList destination = config.ssh_destination(*session.boxes.find_box_by_id(1));
        // A name that begins with "-" stays a destination.
        const QStringList expected{QStringLiteral("--"), QStringLiteral("-oweb.quarlo")};
        QCOMPARE(destination, alias ? expected : QStringList());
        if (alias) // written before ssh reads it
            QVERIFY(session.managed().contains("Host -oweb.quarlo\n"));
    }

    void entries_of_the_last_session_stay_until_the_list_arrives()
    {
        Session session;
        QVERIFY(write_file(session.paths.managed_file, "# last session\nHost web.quarlo\n"));
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        QTest::qWait(50);
        QCOMPARE(session.managed(), QByteArray("# last session\nHost web.quarlo\n"));
        // A fetch that brings an empty list is news too.
        session.boxes.set_last_fetch_error(std::nullopt);
        QTRY_VERIFY(!session.managed().contains("Host "));
    }

    void switching_off_takes_out_only_ours()
    {
        Session session;
        const QByteArray users = "Host *\r\n    User bob\r\n";
        QVERIFY(write_file(session.paths.user_config, users));
        session.set_boxes({box_json(1, QStringLiteral("web"), QStringLiteral("127.0.0.1"), 22)});
        {
            QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair,
                                       &session.user, session.paths);
            QVERIFY(config.enabled());
            QTRY_VERIFY(session.managed().contains("Host web.quarlo"));
            QVERIFY(read_file(session.paths.user_config).endsWith("\r\n" + users));

            config.set_enabled(false);
            QCOMPARE(read_file(session.paths.user_config), users);
            QVERIFY(!QFile::exists(session.paths.managed_file));
            QCOMPARE(QRLPreferences::value(QRLPreferences::ManageSSHConfig), QVariant(false));
            session.boxes.find_box_by_id(1)->set_port(23);
            QTest::qWait(50);
            QVERIFY(!QFile::exists(session.paths.managed_file));
        }
        // The choice lasts; switching back on restores both.
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        QVERIFY(!config.enabled());
        QTest::qWait(50);
        QCOMPARE(read_file(session.paths.user_config), users);
        config.set_enabled(true);
        QVERIFY(session.managed().contains("Port 23"));
        QVERIFY(read_file(session.paths.user_config).endsWith("\r\n" + users));
    }

    void a_file_we_may_not_write_asks_for_the_line_by_hand()
    {
        Session session;
        const QString target = session.dir.filePath(QStringLiteral("dotfiles/ssh_config"));
        QVERIFY(write_file(target, "Host a\n"));
        QVERIFY(QDir().mkpath(QFileInfo(session.paths.user_config).path()));
        QVERIFY(QFile::link(target, session.paths.user_config));
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        QCOMPARE(config.manual_include_line(),
                 QStringLiteral("Include ") + session.paths.managed_file);
        QCOMPARE(config.manual_include_reason(), QStringLiteral("it is a symbolic link"));
        QCOMPARE(read_file(target), QByteArray("Host a\n"));
        // Switching off has nothing to ask for any more.
        config.set_enabled(false);
        QVERIFY(config.manual_include_line().isEmpty());
        QCOMPARE(read_file(target), QByteArray("Host a\n"));
    }

    void openssh_resolves_the_alias()
    {
        Session session;
        // The user's own defaults come after our Include and do not win over it.
        QVERIFY(write_file(session.paths.user_config,
                           "Host *\n    User someone-else\n    Port 2022\n"
                           "    IdentityFile ~/.ssh/other_key\n"));
        session.set_boxes({box_json(1, QStringLiteral("web"), QStringLiteral("127.0.0.5"), 40123)});
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        config.write_now();

        const QHash<QString, QString> options =
            resolved(session.paths.user_config, QStringLiteral("web.quarlo"));
        QCOMPARE(options.value(QStringLiteral("hostname")), QStringLiteral("127.0.0.5"));
        QCOMPARE(options.value(QStringLiteral("port")), QStringLiteral("40123"));
        QCOMPARE(options.value(QStringLiteral("user")), login_name());
        QCOMPARE(options.value(QStringLiteral("identityfile")),
                 session.key_pair.private_key_path());
        QCOMPARE(options.value(QStringLiteral("identitiesonly")), QStringLiteral("yes"));
        // Other hosts still get the user's settings.
        QCOMPARE(resolved(session.paths.user_config, QStringLiteral("elsewhere"))
                     .value(QStringLiteral("user")),
                 QStringLiteral("someone-else"));
    }

    void ssh_logs_into_a_box_by_its_alias()
    {
        App app;
        qrl_install_app(&app);
        Box box;
        const QString failure = box.start(app);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        Session session;
        session.key_pair.find_keys();
        const QRLDevService::Reply list =
            box.service.api("GET", QStringLiteral("/boxes"), box.token);
        QCOMPARE(list.status, 200);
        QVERIFY(!session.boxes.merge(list.json));
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        config.write_now();
        const QString alias = config.alias_for(1);
        QCOMPARE(alias, QStringLiteral("web.quarlo"));

        QProcess ssh;
        ssh.start(QStringLiteral("ssh"),
                  {QStringLiteral("-F"), session.paths.user_config, QStringLiteral("-o"),
                   QStringLiteral("BatchMode=yes"), alias, QStringLiteral("echo logged-in")});
        QVERIFY(ssh.waitForFinished(WAIT_MS));
        QVERIFY2(ssh.exitCode() == 0, ssh.readAllStandardError().constData());
        QCOMPARE(ssh.readAllStandardOutput().trimmed(), QByteArray("logged-in"));

        // Open in Editor's terminal editor: a real vim in the box over "ssh -t", in a terminal
        // (script gives it one), edits the workspace. The keys are typed ahead.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("EDITOR"), QStringLiteral("vim -u NONE -i NONE -n"));
        environment.remove(QStringLiteral("VISUAL"));
        environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
        const std::optional<QRLEditor::Launch> launch = QRLEditor::launch_for(
            {alias, {"ssh", "-F", session.paths.user_config, "--", alias}, login_name()},
            QRLEditor::TERMINAL, environment);
        QVERIFY(launch && launch->in_terminal());
        QProcess terminal;
        terminal.setProcessEnvironment(environment);
        terminal.setProcessChannelMode(QProcess::MergedChannels);
        terminal.start(QStringLiteral("script"),
                       {QStringLiteral("-qec"),
                        QRLTerminal::shell_line(QStringList{launch->program} + launch->arguments),
                        QStringLiteral("/dev/null")});
        terminal.write("iwritten in the box's editor\x1b:w notes.txt\r:qa!\r");
        if (!terminal.waitForFinished(WAIT_MS))
            terminal.kill();
        QVERIFY2(read_file(box.workspace() + QStringLiteral("/notes.txt")) ==
                     QByteArray("written in the box's editor\n"),
                 terminal.readAll().right(2000).constData());
        qrl_install_app(nullptr);
    }
};

QRL_TEST_MAIN(tst_QRLManagedSSHConfig)
#include "tst_QRLManagedSSHConfig.moc"
