// The boxes in the user's SSH configuration: our one Include line at the top of ~/.ssh/config
// with every other byte of the user's file kept, files we may not write left alone, the app's
// own file following the boxes, and real OpenSSH resolving and logging in through it.
#include "FileSyncFixture.h"
#include "QRLAPI.h"
#include "QRLBoxCollection.h"
#include "QRLBoxSSH.h"
#include "QRLFileSyncFolders.h"
#include "QRLManagedSSHConfig.h"
#include "QRLPreferences.h"
#include "QRLSSHConfigInclude.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <sys/stat.h>

using namespace FileSyncFixture;

namespace {

// How the user's config looks before install() runs. Plain and GroupReadable differ only in the
// mode set on the file, 0600 against 0644; with Symlink the text lies in another file that config
// points to. The table holds these values as int.
enum Setup { Plain, NoSSHFolder, Symlink, ReadOnly, GroupReadable };
using Outcome = QRLSSHConfigInclude::Outcome;

// lstat looks at a link itself, not at what it points to. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits. A missing path gives 0.
mode_t mode_of(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Tells a replaced file from an untouched one: a new file renamed over the path has another inode
// number. A rewrite in place would keep the number, so tests that need the content unchanged
// compare the bytes as well. A missing path gives 0, so "missing before and after" compares equal.
ino_t inode_of(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// "ssh -G" output as option -> value (the first value of each).
QHash<QString, QString> resolved(const QString &config, const QString &host)
{
    QProcess ssh;
    // With -G ssh prints the options it would use for the host and exits without connecting. -F
    // makes it read this file in place of the user's and the system-wide configuration, so the
    // machine's own setup does not affect the result.
    ssh.start(QStringLiteral("ssh"), {QStringLiteral("-F"), config, QStringLiteral("-G"), host});
    QHash<QString, QString> options;
    // A configuration that OpenSSH refuses ends with a non-zero exit code. The hash is then empty,
    // and a caller that expects a certain value fails on an empty string.
    if (!ssh.waitForFinished(20000) || ssh.exitCode() != 0)
        return options;
    for (const QByteArray &line : ssh.readAllStandardOutput().split('\n')) {
        // A line without a space gives -1 here and is dropped by the check below, as is the empty
        // piece after the last newline. Options such as identityfile can be printed several times;
        // the first is the one ssh tries first.
        const qsizetype space = line.indexOf(' ');
        const QString key = QString::fromUtf8(line.left(space));
        if (space > 0 && !options.contains(key))
            options.insert(key, QString::fromUtf8(line.mid(space + 1)));
    }
    return options;
}

// The warnings logged while fn runs.
QStringList warnings_during(const std::function<void()> &fn)
{
    // A Qt message handler is a plain function pointer, so the lambda below cannot capture
    // anything and reaches the list through this static pointer. It points at a local of the
    // running call, so calls must not nest.
    static QStringList *sink = nullptr;
    QStringList seen;
    sink = &seen;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            // Messages of other types are swallowed while the handler is installed; they are not
            // passed on to the previous one.
            if (type == QtWarningMsg && sink)
                *sink << text;
        });
    fn();
    qInstallMessageHandler(previous);
    sink = nullptr;
    return seen;
}

// A null host or a port of 0 leaves the field out altogether, which is how a box without an
// address is made. To send a port that really is 0, a test has to write the JSON itself.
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
    // QRLManagedSSHConfig is given pointers to these members. Tests therefore declare the Session
    // before the config, so that the config is destroyed first.
    QRLAPI api;
    QRLBoxCollection boxes;
    QRLSSHKeyPair key_pair;
    QRLUser user; // no id: no folders recorded
    // Must stay above paths, whose initialisers call dir.filePath(): members are initialised in
    // the order they are declared. The folder and the files in it go away with the Session.
    QTemporaryDir dir;
    // OpenSSH reads the file we write, as where HOME is the account's home.
    QRLManagedSSHConfig::Paths paths{dir.filePath(QStringLiteral("config/Quarlo/ssh_config")),
                                     dir.filePath(QStringLiteral(".ssh/config")),
                                     dir.filePath(QStringLiteral(".ssh/config"))};

    Session()
    {
        // The session counts as signed in before a config is built on it. find_keys() only looks
        // up the key pair that initTestCase() generated, so each test uses the same one.
        api.set_signed_in(true);
        key_pair.find_keys();
    }
    void set_boxes(const QJsonArray &list)
    {
        // merge() hands back something that tests true when it fails. Clearing the fetch error
        // afterwards is what reports the list as arrived;
        // entries_of_the_last_session_stay_until_the_list_arrives() shows that the file is left
        // alone until then.
        QVERIFY(!boxes.merge(QJsonObject{{"boxes", list}}));
        boxes.set_last_fetch_error(std::nullopt);
    }
    // Reads from disk on each call, so it can be polled inside QTRY_VERIFY while the config writes
    // from the event loop.
    QByteArray managed() const { return read_file(paths.managed_file); }
};

} // namespace

// Works from the inside out: first QRLSSHConfigInclude alone on the user's file, then
// QRLManagedSSHConfig with made-up boxes, then the real ssh program reading the result. Changes to
// boxes reach the file through the event loop, so a test either polls with QTRY_ macros or calls
// write_now() to have the file at once. Files go into temporary folders, while the settings and
// the HOME with the key pair are shared by the whole run.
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
    // Runs before every test and every data row, so that a changed login or a switched-off
    // preference from one row does not reach the next.
    void init() { install_settings_and_store(); }

    void include_line_goes_on_top_and_nothing_else_changes_data()
    {
        QTest::addColumn<int>("setup");
        QTest::addColumn<QByteArray>("original"); // null: no file
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QByteArray>("expected"); // @C@: our comment, @I@: our Include line

        // The markers stand in for text that is known only when a row runs: our Include line holds
        // the path of that row's temporary folder. fill() in the test puts the real lines in.
        const QByteArray ours = "@C@\n@I@\n";
        QTest::addRow("no ~/.ssh")
            << int(NoSSHFolder) << QByteArray() << int(Outcome::Written) << ours;
        QTest::addRow("no config") << int(Plain) << QByteArray() << int(Outcome::Written) << ours;
        // Not the same case as the row above: a null array means that no file is made, while this
        // one is empty but not null, so an empty config is written first.
        QTest::addRow("empty") << int(Plain) << QByteArray("") << int(Outcome::Written) << ours;
        // Why the line has to be on top: an Include below a Host line belongs to that block and is
        // read only for hosts it matches. OpenSSH also keeps the first value it finds, so a "Port
        // 2200" read earlier would win over a box's port.
        QTest::addRow("Host * first")
            << int(Plain) << QByteArray("Host *\n    User bob\n    Port 2200\n")
            << int(Outcome::Written) << ours + "Host *\n    User bob\n    Port 2200\n";
        QTest::addRow("Match first")
            << int(Plain) << QByteArray("Match host *.example\n  User x\n\nHost a\n  Port 2\n")
            << int(Outcome::Written)
            << ours + "Match host *.example\n  User x\n\nHost a\n  Port 2\n";
        // An Include for another file is the user's own and stays where it is, below ours.
        QTest::addRow("the user's own Include")
            << int(Plain) << QByteArray("Include ~/.ssh/work_config\n\nHost *\n  Compression yes\n")
            << int(Outcome::Written)
            << ours + "Include ~/.ssh/work_config\n\nHost *\n  Compression yes\n";
        QTest::addRow("comment first") << int(Plain) << QByteArray("# mine\nHost a\n")
                                       << int(Outcome::Written) << ours + "# mine\nHost a\n";
        // Our two lines take over the line ending of the file, so a CRLF file does not end up with
        // mixed endings.
        QTest::addRow("CRLF") << int(Plain) << QByteArray("Host *\r\n    User bob\r\n")
                              << int(Outcome::Written)
                              << QByteArray("@C@\r\n@I@\r\nHost *\r\n    User bob\r\n");
        QTest::addRow("no final newline") << int(Plain) << QByteArray("Host a\n  Port 2")
                                          << int(Outcome::Written) << ours + "Host a\n  Port 2";
        // Rows that expect Unchanged or NotWritable leave the last column empty; the test compares
        // with the original text for them.
        QTest::addRow("ours already on top") << int(Plain) << ours + "Host a\n"
                                             << int(Outcome::Unchanged) << QByteArray();
        // Both the indented copy in the block and the one after it are taken out, and a single one
        // goes on top. "Host a\n  Port 2\n" is what remains of the user's text.
        QTest::addRow("ours inside a Host block, twice")
            << int(Plain) << QByteArray("Host a\n  Port 2\n  @I@\n@I@\n") << int(Outcome::Written)
            << ours + "Host a\n  Port 2\n";
        QTest::addRow("a 0644 file keeps its mode") << int(GroupReadable) << QByteArray("Host a\n")
                                                    << int(Outcome::Written) << ours + "Host a\n";
        QTest::addRow("symbolic link")
            << int(Symlink) << QByteArray("Host a\n") << int(Outcome::NotWritable) << QByteArray();
        // Looking for the line comes before looking at whether the file may be written: a user who
        // added it by hand to a linked file gets Unchanged and no complaint.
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
        // Only the path of the app's own file is needed to form the Include line; this test does
        // not create that file.
        QRLSSHConfigInclude include(config,
                                    home.filePath(QStringLiteral(".config/Quarlo/ssh_config")));
        // Takes its argument by value, since QByteArray::replace() changes the array it is called
        // on.
        const auto fill = [&](QByteArray text) {
            return text.replace("@C@", QRLSSHConfigInclude::comment_line())
                .replace("@I@", include.include_line());
        };
        // Null has to stay null, because the checks below use it to tell "no file" from "empty
        // file".
        original = original.isNull() ? original : fill(original);
        expected = fill(expected);

        if (setup != NoSSHFolder)
            QVERIFY(QDir().mkpath(ssh_dir));
        const QString target = home.filePath(QStringLiteral("dotfiles-ssh-config"));
        // For a link the text goes into the target, and config itself comes into being only as the
        // link made next.
        if (!original.isNull())
            QVERIFY(write_file(setup == Symlink ? target : config, original));
        if (setup == Symlink)
            QVERIFY(QFile::link(target, config));
        if (setup == ReadOnly)
            QVERIFY(::chmod(QFile::encodeName(config).constData(), 0400) == 0);
        // Sets the mode outright so that the umask of the test run does not matter. The result is
        // not checked, since in the "no config" row there is no file to change.
        if (setup == GroupReadable || setup == Plain)
            ::chmod(QFile::encodeName(config).constData(), setup == Plain ? 0600 : 0644);
        // For the link rows this is the inode of the link itself, so a link replaced by a regular
        // file would show up below.
        const ino_t inode_before = inode_of(config);

        const QRLSSHConfigInclude::Result result = include.install();
        QCOMPARE(int(result.outcome), outcome);
        // A reason is given exactly when the file could not be written; Written and Unchanged come
        // without one.
        QCOMPARE(result.reason.isEmpty(), outcome != int(Outcome::NotWritable));
        // What remove() does next depends on whether the original held our line: a plain file
        // gives Written, a link with the line added by hand gives NotWritable, and a file without
        // the line gives Unchanged.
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
        // A file we create, and a plain one that had 0600, end up readable by the owner only. A
        // file that was 0644 before keeps that mode although its content is replaced.
        QCOMPARE(mode_of(config), setup == GroupReadable ? mode_t(0644) : mode_t(0600));
        if (setup == NoSSHFolder)
            QCOMPARE(mode_of(ssh_dir), mode_t(0700));
        // A second run finds it done and leaves the file alone.
        const ino_t written = inode_of(config);
        // install() can be repeated: with the line already on top it must not even replace the
        // file by an equal one, which the inode check would catch.
        QCOMPARE(int(include.install().outcome), int(Outcome::Unchanged));
        QCOMPARE(inode_of(config), written);

        // Taking it out gives the user's file back byte for byte (minus earlier copies of ours).
        QCOMPARE(int(include.remove().outcome), int(Outcome::Written));
        // Cuts our two lines off the front of the expected text. The length is counted with "\n"
        // endings, so a CRLF file needs 2 bytes more, one "\r" for each line.
        QCOMPARE(read_file(config), expected.mid(fill(QByteArray("@C@\n@I@\n")).size() +
                                                 (expected.contains("\r\n") ? 2 : 0)));
    }

    void entries_follow_the_boxes()
    {
        Session session;
        // Boxes 3 and 7 have names that differ only in case and so want the same alias. Box 9 has
        // no address yet. For box 11 cleaning leaves nothing of the name "..", and "h;rm -rf x"
        // loses its semicolon and spaces to become "hrm-rfx".
        session.set_boxes(
            {box_json(3, QStringLiteral("Web"), QStringLiteral("10.0.0.3"), 2203),
             box_json(7, QStringLiteral("web"), QStringLiteral("10.0.0.7"), 2207),
             box_json(9, QStringLiteral("db"), QString(), 0, QStringLiteral("stopped")),
             box_json(11, QStringLiteral(".."), QStringLiteral("h;rm -rf x"), 22)});
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        // Nothing calls write_now() here: building the config with a list already present must be
        // enough to get the file written once the event loop runs.
        QTRY_VERIFY(session.managed().contains("Host web.quarlo\n"));

        const QString key = session.key_pair.private_key_path();
        const QString known_hosts = QRLTest::home() + QStringLiteral("/.ssh/known_hosts");
        // Spells out a whole entry, blank line in front included, so that the comparison below
        // also fixes the order of the options and finds any extra line.
        const auto entry = [&](const QByteArray &alias, const QByteArray &host, int port) {
            return "\nHost " + alias + "\n    HostName " + host + "\n    Port " +
                   QByteArray::number(port) + "\n    User " + login_name().toUtf8() +
                   "\n    IdentityFile " + key.toUtf8() + "\n    IdentitiesOnly yes\n" +
                   "    UserKnownHostsFile " + known_hosts.toUtf8() +
                   "\n    StrictHostKeyChecking accept-new\n";
        };
        // The header is taken from the file because its wording is not under test, only that it is
        // one comment line. Without a newline indexOf() gives -1, the header is empty and the next
        // check fails.
        const QByteArray header = session.managed().left(session.managed().indexOf('\n') + 1);
        QVERIFY(header.startsWith("# "));
        // Same folder name: the older box keeps the plain alias. No address: no entry. A name
        // and host that are no names are cleaned.
        QCOMPARE(session.managed(), header + entry("web.quarlo", "10.0.0.3", 2203) +
                                        entry("web-7.quarlo", "10.0.0.7", 2207) +
                                        entry("box-11.quarlo", "hrm-rfx", 22));
        // An alias is known even for a box that has no entry, since it depends on the name and not
        // on the address.
        QCOMPARE(config.alias_for(9), QStringLiteral("db.quarlo"));
        QCOMPARE(mode_of(session.paths.managed_file), mode_t(0600));

        // A box started elsewhere gets its new port at once; a state change alone writes
        // nothing.
        ino_t inode = inode_of(session.paths.managed_file);
        session.boxes.find_box_by_id(3)->set_state(QStringLiteral("stopped"));
        // Lets the event loop run, so that a write queued by the state change would have happened
        // before the inode is compared.
        QTest::qWait(50);
        QCOMPARE(inode_of(session.paths.managed_file), inode);
        session.boxes.find_box_by_id(3)->set_port(2299);
        QTRY_VERIFY2(session.managed().contains(entry("web.quarlo", "10.0.0.3", 2299)),
                     session.managed().constData());
        // The file is replaced and not rewritten in place, hence the new inode number.
        QVERIFY(inode_of(session.paths.managed_file) != inode);
        // Host and port arrive together here, which turns the box without an address into one with
        // an entry.
        session.boxes.find_box_by_id(9)->update_attributes(
            box_json(9, QStringLiteral("db"), QStringLiteral("10.0.0.9"), 2209));
        QTRY_VERIFY(session.managed().contains(entry("db.quarlo", "10.0.0.9", 2209)));

        // Sign-out empties the file.
        session.api.set_signed_in(false);
        // The header-only file stays in place when the boxes are gone, still with mode 0600.
        session.boxes.clear();
        QTRY_COMPARE(session.managed(), header);
        QCOMPARE(mode_of(session.paths.managed_file), mode_t(0600));
    }

    // The alias is the box's folder under ~/Quarlo as recorded for it: the box that took "web"
    // first keeps it (also renamed), a later box with the same name gets its own.
    void aliases_are_the_boxes_recorded_folders()
    {
        Session session;
        // With a user id there are recorded folders to go by. The tests that leave the id unset
        // cover the other way, where the older of two boxes with one name gets the plain alias.
        session.user.set_id(42);
        // Asking for the folder also records it. Box 7 therefore takes "web" before box 3 is
        // known, and box 3 has to settle for "web-3" despite its lower id.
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

        // The new name would give "site.quarlo"; the recorded folder wins, so a command the user
        // already knows goes on working.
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
        // Gives ssh a different user configuration from the one the Include line goes into, as
        // when HOME is not the account's home. The entry is then written where ssh does not look.
        // The paths must be set before the config is built from them.
        if (change == QLatin1String("other home"))
            session.paths.openssh_user_config =
                session.dir.filePath(QStringLiteral("home/.ssh/config"));
        // The link has to be there before the config is built, so that it meets a user file it may
        // not write from the start.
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
        // There is no write_now() and no turn of the event loop before this call, so the entry has
        // to be on disk by the time it returns; a caller can start ssh right away.
        const QStringList destination = config.ssh_destination(*session.boxes.find_box_by_id(1));
        // A name that begins with "-" gives an alias without it.
        const QStringList expected{QStringLiteral("--"), QStringLiteral("oweb.quarlo")};
        // "--" ends the options of ssh, so what follows can only be read as a destination. An
        // empty list tells the caller that the alias cannot be used.
        QCOMPARE(destination, alias ? expected : QStringList());
        if (alias) // written before ssh reads it
            QVERIFY(session.managed().contains("Host oweb.quarlo\n"));
    }

    // One bad line makes OpenSSH refuse the whole configuration, for every host: values from
    // the service that it would refuse or misread give no entry (logged, and said by
    // entry_problem), and everything else goes on working.
    void hostile_values_leave_openssh_working_data()
    {
        QTest::addColumn<QByteArray>("hostile"); // JSON list of boxes beside a good one
        QTest::addColumn<QString>("box_user");   // the login setting (empty: the usual)
        QTest::addColumn<QString>("entry");      // the hostile box's alias (empty: no entry)
        QTest::addColumn<QString>("problem");    // what entry_problem says of it
        // Builds the JSON as text because box_json() takes an int port and could not carry a port
        // given as a string or one beyond 32 bits.
        const auto box = [](const char *fields) {
            return QByteArray(R"([{"id": 2, "name": "api", "state": "running", )") + fields + "}]";
        };
        QTest::addRow("port 0") << box(R"("host": "127.0.0.2", "port": 0)") << QString()
                                << QString() << "its port 0 is out of range";
        QTest::addRow("port -1") << box(R"("host": "127.0.0.2", "port": -1)") << QString()
                                 << QString() << "its port -1 is out of range";
        QTest::addRow("port 65536") << box(R"("host": "127.0.0.2", "port": 65536)") << QString()
                                    << QString() << "its port 65536 is out of range";
        // 4294967318 is 4294967296 + 22, so cutting it down to 32 bits would turn it into a valid
        // port 22. The message has to name the full number.
        QTest::addRow("port 2^32 + 22")
            << box(R"("host": "127.0.0.2", "port": 4294967318)") << QString() << QString()
            << "its port 4294967318 is out of range";
        // The empty problem column matches any text, so this row and the next one check that there
        // is no entry but not how the problem is worded.
        QTest::addRow("port enormous")
            << box(R"("host": "127.0.0.2", "port": 1e300)") << QString() << QString() << QString();
        QTest::addRow("port as text")
            << box(R"("host": "127.0.0.2", "port": "22")") << QString() << QString() << QString();
        // The highest valid port, set against 65536 above.
        QTest::addRow("port 65535") << box(R"("host": "127.0.0.2", "port": 65535)") << QString()
                                    << "api.quarlo" << QString();
        // The alias keeps letters and digits, in lower case: the dash in front, the "=", the space
        // and the slashes all go, which leaves "oproxycommandtouchtmpx".
        QTest::addRow("name beginning with -")
            << QByteArray(R"([{"id": 2, "name": "-oProxyCommand=touch /tmp/x", )"
                          R"("host": "127.0.0.2", "port": 22}])")
            << QString() << "oproxycommandtouchtmpx.quarlo" << QString();
        // Cleaning leaves nothing of this name, so the id supplies the alias, as for the box named
        // ".." in entries_follow_the_boxes().
        QTest::addRow("name of dashes")
            << QByteArray(R"([{"id": 2, "name": "--", "host": "127.0.0.2", "port": 22}])")
            << QString() << "box-2.quarlo" << QString();
        // A host is cleaned to the characters of a host name, as the tunnels use it.
        QTest::addRow("host with a line break")
            << box(R"("host": "127.0.0.2\n    ProxyCommand touch /tmp/x", "port": 22)") << QString()
            << "api.quarlo" << QString();
        // Such a host still gets an entry: without the space and the "=" it is a single word that
        // can no longer add an option. It will hardly resolve, but it harms no other host.
        QTest::addRow("host with spaces")
            << box(R"("host": "127.0.0.2 -oProxyCommand=x", "port": 22)") << QString()
            << "api.quarlo" << QString();
        // Dashes belong in host names and survive the cleaning, so this value would still begin
        // with "-". It is refused, where the row above is merely cleaned.
        QTest::addRow("host beginning with -") << box(R"("host": "-oProxyCommand=x", "port": 22)")
                                               << QString() << QString() << "is not a host name";
        QTest::addRow("host of nothing but symbols")
            << box(R"("host": ";;", "port": 22)") << QString() << QString() << "is not a host name";
        QTest::addRow("ids that are not numbers")
            << QByteArray(R"([{"id": "x", "name": "api", "host": "127.0.0.2", "port": 22},)"
                          R"( {"id": "y", "name": "api", "host": "127.0.0.3", "port": 22},)"
                          R"( {"name": "api", "host": "127.0.0.4", "port": 22}])")
            << QString() << QString() << "it has no valid id";
        // The login applies to all boxes, so no bad box is needed: the list is empty and the good
        // box itself is the one without an entry.
        QTest::addRow("login with a space")
            << QByteArray("[]") << QStringLiteral("quarlo x") << QString()
            << "the login name \"quarlo x\" is not one OpenSSH accepts";
        QTest::addRow("login with a line break")
            << QByteArray("[]") << QStringLiteral("quarlo\n    ProxyCommand x") << QString()
            << "is not one OpenSSH accepts";
        QTest::addRow("login beginning with -")
            << QByteArray("[]") << QStringLiteral("-oProxyCommand=x") << QString()
            << "is not one OpenSSH accepts";
    }
    void hostile_values_leave_openssh_working()
    {
        QFETCH(QByteArray, hostile);
        QFETCH(QString, box_user);
        QFETCH(QString, entry);
        QFETCH(QString, problem);
        // The settings are shared by the whole process. The last line of the test puts the usual
        // ones back, and init() does so before the next row if a check ends this one early.
        if (!box_user.isEmpty()) {
            QRLSettingsRecord settings = qrl_settings();
            settings.box_user = box_user;
            qrl_install_settings(settings);
        }
        Session session;
        QJsonArray list = QJsonDocument::fromJson(hostile).array();
        // Malformed JSON would parse to an empty list and the row would pass without testing
        // anything; only a literal "[]" may be empty.
        QVERIFY(!hostile.isEmpty() && (hostile == "[]" || !list.isEmpty()));
        // The good box goes first, so the bad one, if there is one, is found at index 1 further
        // down.
        list.prepend(box_json(1, QStringLiteral("web"), QStringLiteral("127.0.0.5"), 2201));
        session.set_boxes(list);
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        const QString log = warnings_during([&] { config.write_now(); }).join('\n');
        const QByteArray written = session.managed();

        // OpenSSH reads the file, for an unrelated host and for the good box.
        const QHash<QString, QString> other =
            resolved(session.paths.user_config, QStringLiteral("github.com"));
        // If one line in the included file were refused, ssh would exit with an error for this
        // host too, and the hash would be empty.
        QVERIFY2(other.value(QStringLiteral("hostname")) == QLatin1String("github.com"),
                 written.constData());
        // With a login that OpenSSH refuses, not even the good box has an entry. ssh then knows
        // nothing of the alias and gives it back unchanged as the host name.
        QCOMPARE(resolved(session.paths.user_config, QStringLiteral("web.quarlo"))
                     .value(QStringLiteral("hostname")),
                 box_user.isEmpty() ? QStringLiteral("127.0.0.5") : QStringLiteral("web.quarlo"));
        // No value line but our own, no alias that ssh would take for an option, none twice.
        const QList<QByteArray> ours{"Host",
                                     "HostName",
                                     "Port",
                                     "User",
                                     "IdentityFile",
                                     "IdentitiesOnly",
                                     "UserKnownHostsFile",
                                     "StrictHostKeyChecking"};
        QSet<QByteArray> aliases;
        for (const QByteArray &line : written.split('\n')) {
            // A line break that got through from a host or login would start a new line with a
            // keyword of its own, such as ProxyCommand, and be caught by the check below.
            const QByteArray keyword = line.trimmed().split(' ').value(0);
            QVERIFY2(keyword.isEmpty() || keyword == "#" || ours.contains(keyword),
                     line.constData());
            if (keyword == "Host") {
                // Skips "Host ", five characters; these lines are not indented.
                const QByteArray alias = line.mid(5);
                QVERIFY2(!alias.startsWith('-') && !aliases.contains(alias), line.constData());
                aliases.insert(alias);
            }
        }

        const QList<std::shared_ptr<QRLBox>> boxes = session.boxes.boxes();
        // Without a bad box, as in the login rows, the good box is the one to ask about.
        const std::shared_ptr<QRLBox> subject = boxes.size() > 1 ? boxes.at(1) : boxes.at(0);
        if (entry.isEmpty()) {
            QVERIFY2(config.entry_problem(*subject).contains(problem),
                     qPrintable(config.entry_problem(*subject)));
            // The log quotes what came from outside.
            QVERIFY2(log.contains(QString(problem).replace("\"", "\\\"")), qPrintable(log));
            // Leaving out a bad box must not take the good one with it, so one alias remains; with
            // a bad login there is none.
            QCOMPARE(aliases.size(), box_user.isEmpty() ? 1 : 0);
            QVERIFY(config.ssh_destination(*subject).isEmpty());
        } else {
            QCOMPARE(config.entry_problem(*subject), QString());
            QCOMPARE(config.alias_for(subject->id()), entry);
            QVERIFY2(aliases.contains(entry.toUtf8()), written.constData());
            // Goes through ssh once more, as an entry with the right alias could still carry a
            // wrong port.
            QCOMPARE(resolved(session.paths.user_config, entry).value(QStringLiteral("port")),
                     QString::number(subject->port().toLongLong()));
        }
        // Said once, not at every rewrite.
        session.boxes.find_box_by_id(1)->set_port(2202);
        // The new port of the good box makes this a real rewrite, with the bad value still in the
        // list.
        QCOMPARE(warnings_during([&] { config.write_now(); }), QStringList());
        install_settings_and_store();
    }

    // The app's own paths hold whatever the user's home holds: spaces, "%" (a token for
    // OpenSSH), quotes, a backslash, "#". OpenSSH reads back each one whole, the Include line
    // too, and "ssh <alias>" works.
    void paths_with_odd_characters_read_back_whole_data()
    {
        QTest::addColumn<QString>("home");
        QTest::addRow("space") << QStringLiteral("my home");
        // OpenSSH replaces "%d" by the user's home folder, so an unescaped path would silently
        // name another place. The next row adds "%h", the host, and "%%", which would shrink to
        // one percent sign.
        QTest::addRow("percent") << QStringLiteral("100%d");
        QTest::addRow("percent and space") << QStringLiteral("50 %h %%");
        QTest::addRow("quotes and a backslash") << QStringLiteral("it's \"x\" a\\b");
        // A "#" where a word starts would make the rest of the line a comment unless the path is
        // quoted.
        QTest::addRow("hash at a word's start") << QStringLiteral("#x y");
        // Include expands its argument as a glob pattern: unescaped, "[a]" would match a folder
        // named "a" and not the one with the brackets.
        QTest::addRow("glob characters") << QStringLiteral("[a]*?");
    }
    void paths_with_odd_characters_read_back_whole()
    {
        QFETCH(QString, home);
        QTemporaryDir dir;
        const QString root = dir.filePath(home);
        QVERIFY(QDir().mkpath(root));
        const QByteArray saved_home = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(root));
        // Restores HOME also when a failed check returns early; the tests that follow find their
        // key pair through it.
        const auto restore = qScopeGuard([&] { qputenv("HOME", saved_home); });
        QRLSSHKeyPair key_pair;
        QVERIFY(!key_pair.generate().isEmpty());
        // Makes sure the key really lies under the odd folder; otherwise the comparisons below
        // would pass without trying the quoting.
        QVERIFY(key_pair.private_key_path().startsWith(root));

        QRLAPI api;
        api.set_signed_in(true);
        QRLBoxCollection boxes;
        QVERIFY(!boxes.merge(QJsonObject{
            {"boxes",
             QJsonArray{box_json(1, QStringLiteral("web"), QStringLiteral("127.0.0.5"), 2201)}}}));
        QRLUser user;
        const QRLManagedSSHConfig::Paths paths{root + QStringLiteral("/.config/Quarlo/ssh_config"),
                                               root + QStringLiteral("/.ssh/config"),
                                               root + QStringLiteral("/.ssh/config")};
        QRLManagedSSHConfig config(&api, &boxes, &key_pair, &user, paths);
        config.write_now();
        // An empty line here means that the Include could be written and the user has nothing to
        // do by hand.
        QCOMPARE(config.manual_include_line(), QString());
        const QString known_hosts = root + QStringLiteral("/.ssh/known_hosts");
        QCOMPARE(QRLBoxSSH::known_hosts_file(), known_hosts);

        const QHash<QString, QString> options = resolved(paths.user_config, "web.quarlo");
        QVERIFY2(options.value(QStringLiteral("hostname")) == QLatin1String("127.0.0.5"),
                 (read_file(paths.user_config) + read_file(paths.managed_file)).constData());
        QCOMPARE(options.value(QStringLiteral("port")), QStringLiteral("2201"));
        QCOMPARE(options.value(QStringLiteral("userknownhostsfile")), known_hosts);
        // ssh -G shows IdentityFile before it expands tokens: "%" as written, doubled.
        QCOMPARE(options.value(QStringLiteral("identityfile")),
                 QString(key_pair.private_key_path()).replace("%", "%%"));
        // Our Include line is known as ours again: not written twice, taken out when asked.
        const QByteArray user_config = read_file(paths.user_config);
        // Checked after writing and before the next calls: an escaped path that was not recognised
        // would be added a second time.
        QCOMPARE(user_config.count("Include "), 1);
        QCOMPARE(config.ssh_destination(*boxes.find_box_by_id(1)),
                 (QStringList{QStringLiteral("--"), QStringLiteral("web.quarlo")}));
        config.set_enabled(false);
        // There was no user config to begin with, so nothing is left once our lines are out.
        QCOMPARE(read_file(paths.user_config), QByteArray());
    }

    void entries_of_the_last_session_stay_until_the_list_arrives()
    {
        Session session;
        // The content is not what the app would write now, so any rewrite shows, even one with no
        // boxes in it.
        QVERIFY(write_file(session.paths.managed_file, "# last session\nHost web.quarlo\n"));
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        QTest::qWait(50);
        // Being signed in without a list is not the same as having no boxes: emptying the file now
        // would break ssh to each box until the first fetch is done.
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
            // The inner scope ends the life of this config before the second one is built, so the
            // second can know of the choice only through the stored preference.
            QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair,
                                       &session.user, session.paths);
            QVERIFY(config.enabled());
            QTRY_VERIFY(session.managed().contains("Host web.quarlo"));
            // The "\r\n" in front belongs to our own Include line, so this checks both that our
            // lines follow the user's line endings and that the user's text comes after them
            // untouched.
            QVERIFY(read_file(session.paths.user_config).endsWith("\r\n" + users));

            config.set_enabled(false);
            // set_enabled() does its work before it returns, so there is no waiting here: the line
            // is out of the user's file and the app's own file is deleted.
            QCOMPARE(read_file(session.paths.user_config), users);
            QVERIFY(!QFile::exists(session.paths.managed_file));
            QCOMPARE(QRLPreferences::value(QRLPreferences::ManageSSHConfig), QVariant(false));
            // While switched off, a change that would normally cause a write must not bring the
            // file back. The new port turns up only after switching on again, as "Port 23" below.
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
        // Right after construction the config already knows that the user has to act. The path of
        // the temporary folder needs no quoting, so the line is compared as plain text.
        QCOMPARE(config.manual_include_line(),
                 QStringLiteral("Include ") + session.paths.managed_file);
        QCOMPARE(config.manual_include_reason(), QStringLiteral("it is a symbolic link"));
        QCOMPARE(read_file(target), QByteArray("Host a\n"));
        // Switching off has nothing to ask for any more.
        config.set_enabled(false);
        QVERIFY(config.manual_include_line().isEmpty());
        // The text in the link's target is the same after switching on and after switching off.
        QCOMPARE(read_file(target), QByteArray("Host a\n"));
    }

    void openssh_resolves_the_alias()
    {
        Session session;
        // The user's own defaults come after our Include and do not win over it.
        QVERIFY(write_file(session.paths.user_config,
                           "Host *\n    User someone-else\n    Port 2022\n"
                           "    IdentityFile ~/.ssh/other_key\n"));
        // The port differs from the user's "Port 2022" and from the usual 22, so a match can come
        // only from our entry.
        session.set_boxes({box_json(1, QStringLiteral("web"), QStringLiteral("127.0.0.5"), 40123)});
        QRLManagedSSHConfig config(&session.api, &session.boxes, &session.key_pair, &session.user,
                                   session.paths);
        config.write_now();

        const QHash<QString, QString> options =
            resolved(session.paths.user_config, QStringLiteral("web.quarlo"));
        QCOMPARE(options.value(QStringLiteral("hostname")), QStringLiteral("127.0.0.5"));
        QCOMPARE(options.value(QStringLiteral("port")), QStringLiteral("40123"));
        QCOMPARE(options.value(QStringLiteral("user")), login_name());
        // IdentityFile is the exception to "first value wins": OpenSSH collects them all. Ours has
        // to come first, and resolved() keeps just that one.
        QCOMPARE(options.value(QStringLiteral("identityfile")),
                 session.key_pair.private_key_path());
        // Keeps ssh from offering other keys that an agent holds.
        QCOMPARE(options.value(QStringLiteral("identitiesonly")), QStringLiteral("yes"));
        // Other hosts still get the user's settings.
        QCOMPARE(resolved(session.paths.user_config, QStringLiteral("elsewhere"))
                     .value(QStringLiteral("user")),
                 QStringLiteral("someone-else"));
    }

    void ssh_logs_into_a_box_by_its_alias()
    {
        App app;
        // The app is installed before the box starts with it, and taken out again at the end
        // because it is a local of this test.
        qrl_install_app(&app);
        Box box;
        const QString failure = box.start(app);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        Session session;
        session.key_pair.find_keys();
        // The list comes from the running service and not from box_json(), so the address and port
        // are those of a box that can really be reached.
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
        // BatchMode makes ssh fail where it would ask for a password and wait. The new host key
        // needs no answer either, as the entry says "accept-new".
        ssh.start(QStringLiteral("ssh"),
                  {QStringLiteral("-F"), session.paths.user_config, QStringLiteral("-o"),
                   QStringLiteral("BatchMode=yes"), alias, QStringLiteral("echo logged-in")});
        QVERIFY(ssh.waitForFinished(WAIT_MS));
        // The exit code is that of the remote command, or 255 if ssh itself fails; the error
        // output then says why.
        QVERIFY2(ssh.exitCode() == 0, ssh.readAllStandardError().constData());
        QCOMPARE(ssh.readAllStandardOutput().trimmed(), QByteArray("logged-in"));
        qrl_install_app(nullptr);
    }
};

QRL_TEST_MAIN(tst_QRLManagedSSHConfig)
#include "tst_QRLManagedSSHConfig.moc"
