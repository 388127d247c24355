// The command line against the app's control interface, as a user's scripts run it: the real
// quarloctl program on a bus of this test's own, the adaptor over a signed-in session whose
// boxes have real forwarding and file sync configurations (a stand-in tunnel client, real
// unison against a box that cannot be reached) and real SSH aliases.
#include "QRLAPI.h"
#include "QRLAppBus.h"
#include "QRLBoxCollection.h"
#include "QRLBoxFileSync.h"
#include "QRLControlAdaptor.h"
#include "QRLFileSyncBackupStore.h"
#include "QRLFileSyncBackups.h"
#include "QRLManagedSSHConfig.h"
#include "QRLPrivateBus.h"
#include "QRLTestMain.h"
#include "TunnelFixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

namespace {

// The tunnel test app, signed in, with a box list, SSH aliases and file sync.
class App : public TunnelFixture::App
{
public:
    QRLAPI *api() const override { return &facade; }
    QRLBoxCollection *boxes() const override { return &box_list; }
    QRLManagedSSHConfig *ssh_config() const override { return config.get(); }
    QRLBoxFileSyncService *make_file_sync(QRLBox *box) const override
    {
        QRLFileSyncTask::Timing timing;
        timing.box_command_timeout = std::chrono::seconds(1); // the stand-in ssh never answers
        return new QRLBoxFileSync(box, timing);
    }

    mutable QRLAPI facade;
    mutable QRLBoxCollection box_list;
    std::unique_ptr<QRLManagedSSHConfig> config;
};

struct Run
{
    int status = -1; // -1: did not end
    QByteArray out, err;
};

} // namespace

class tst_QRLControlAdaptor : public QObject
{
    Q_OBJECT

    QRLPrivateBus m_bus;
    QTemporaryDir m_dir;
    App m_app;
    QObject m_bus_object;
    QRLControlAdaptor *m_adaptor = nullptr; // owned by m_bus_object
    quint16 m_closed_port = 0;

    // quarloctl with PATH led through a folder holding a stand-in ssh that prints its arguments.
    // The event loop runs meanwhile: the adaptor answers from this thread.
    Run quarloctl(const QStringList &arguments) const
    {
        QProcess ctl;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), m_dir.filePath(QStringLiteral("bin")) +
                                                       QLatin1Char(':') +
                                                       environment.value(QStringLiteral("PATH")));
        ctl.setProcessEnvironment(environment);
        ctl.start(qEnvironmentVariable("QUARLO_CTL"), arguments);
        Run run;
        if (!QTest::qWaitFor([&] { return ctl.state() == QProcess::NotRunning; },
                             TunnelFixture::WAIT_MS)) {
            ctl.kill();
            ctl.waitForFinished();
            return run;
        }
        run.status = ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1;
        run.out = ctl.readAllStandardOutput();
        run.err = ctl.readAllStandardError();
        return run;
    }
    static QString describe(const Run &run)
    {
        return QStringLiteral("exit %1, out: %2, err: %3")
            .arg(run.status)
            .arg(QString::fromUtf8(run.out), QString::fromUtf8(run.err));
    }
    std::shared_ptr<QRLBox> box(qint64 id) const { return m_app.box_list.find_box_by_id(id); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_bus.start(), qPrintable(m_bus.error()));
        TunnelFixture::install_store(m_dir.path());
        QVERIFY(TunnelFixture::install_fake_launcher(m_dir.path()));
        // The real unison launcher beside the stand-in ssh client.
        QVERIFY(QFile::link(qEnvironmentVariable("QUARLO_REAL_LIBEXEC_DIR") +
                                QStringLiteral("/quarlo-unison"),
                            m_dir.filePath(QStringLiteral("quarlo-unison"))));
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("bin"))));
        QFile ssh(m_dir.filePath(QStringLiteral("bin/ssh")));
        QVERIFY(ssh.open(QIODevice::WriteOnly));
        ssh.write("#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
        ssh.close();
        QVERIFY(ssh.setPermissions(ssh.permissions() | QFile::ExeOwner));
        qrl_install_app(&m_app);
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        m_closed_port = closed.serverPort();
        closed.close(); // connections to it are refused
    }

    void cleanupTestCase()
    {
        m_app.box_list.clear();
        QTRY_COMPARE_WITH_TIMEOUT(m_app.manager.tasks().size(), 0, TunnelFixture::WAIT_MS);
        m_app.config.reset();
        qrl_install_app(nullptr);
    }

    // Many at once, as a script's loop runs them: each says only that the app does not run,
    // in words or as a JSON object, with the same exit status.
    void without_the_app_every_run_says_so_alone()
    {
        std::vector<std::unique_ptr<QProcess>> runs;
        for (int i = 0; i < 60; ++i) {
            runs.push_back(std::make_unique<QProcess>());
            runs.back()->start(qEnvironmentVariable("QUARLO_CTL"),
                               i % 2 ? QStringList{"status"} : QStringList{"--json", "status"});
        }
        for (const auto &run : runs) {
            QVERIFY(run->waitForFinished(TunnelFixture::WAIT_MS));
            QCOMPARE(run->exitCode(), 3);
            QCOMPARE(run->readAllStandardError(),
                     QByteArray("quarloctl: Quarlo is not running.\n"));
            const QByteArray out = run->readAllStandardOutput();
            if (run->arguments().first() == QLatin1String("--json"))
                QCOMPARE(QJsonDocument::fromJson(out).object(),
                         (QJsonObject{{"error", QJsonObject{{"message", "Quarlo is not running."},
                                                            {"exit_status", 3}}}}));
            else
                QCOMPARE(out, QByteArray());
        }
    }

    void serve()
    {
        // Signed in with five boxes; names chosen so that an alias, another case or an id
        // could be taken for another box's exact name.
        m_app.facade.set_signed_in(true);
        const auto entry = [this](qint64 id, const char *name, const QString &state) {
            return QJsonObject{{"id", id},
                               {"name", name},
                               {"state", state},
                               {"host", "127.0.0.1"},
                               {"port", int(m_closed_port)}};
        };
        QVERIFY(!m_app.box_list.merge(QJsonObject{
            {"boxes", QJsonArray{entry(1, "web", "running"), entry(2, "API", "running"),
                                 entry(3, "api", "running"), entry(4, "web.quarlo", "running"),
                                 entry(7, "seven", "running"), entry(9, "7", "running")}}}));
        m_app.box_list.set_last_fetch_error(std::nullopt);
        m_app.config = std::make_unique<QRLManagedSSHConfig>(
            &m_app.facade, &m_app.box_list, nullptr, &m_app.user,
            QRLManagedSSHConfig::Paths{m_dir.filePath(QStringLiteral("Quarlo/ssh_config")),
                                       m_dir.filePath(QStringLiteral(".ssh/config")),
                                       m_dir.filePath(QStringLiteral(".ssh/config"))});
        m_app.config->write_now();
        QCOMPARE(m_app.config->alias_for(1), QStringLiteral("web.quarlo"));

        m_adaptor = new QRLControlAdaptor(&m_app, &m_bus_object);
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(
            bus.registerObject(QRLAppBus::PATH, &m_bus_object, QDBusConnection::ExportAdaptors));
        QVERIFY(bus.registerService(QRLAppBus::SERVICE));
        const Run status = quarloctl({"status"});
        QVERIFY2(status.status == 0 && status.out.startsWith("Signed in as"),
                 qPrintable(describe(status)));
    }

    // The most exact match names the box: its name as written, then its alias, the name in
    // any case, its id. Each answer names the box it took.
    void the_most_exact_match_names_the_box_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("box");
        QTest::addRow("exact name over another's case") << "api"
                                                        << "api";
        QTest::addRow("exact name, upper case") << "API"
                                                << "API";
        QTest::addRow("exact name over another's alias") << "web.quarlo"
                                                         << "web.quarlo";
        QTest::addRow("the alias without its suffix") << "web"
                                                      << "web";
        QTest::addRow("another case") << "SEVEN"
                                      << "seven";
        QTest::addRow("exact name over another's id") << "7"
                                                      << "7";
        QTest::addRow("the id") << "4"
                                << "web.quarlo";
    }
    void the_most_exact_match_names_the_box()
    {
        QFETCH(QString, argument);
        QFETCH(QString, box);
        const Run run = quarloctl({"forward", argument, "remove", "1"});
        QVERIFY2(run.status == 6 &&
                     run.err == "quarloctl: Port 1 is not forwarded to " + box.toUtf8() + ".\n",
                 qPrintable(describe(run)));
    }

    // Everything after "ssh BOX" is the remote command's, its options too.
    void ssh_gives_the_remote_command_its_own_options()
    {
        const Run run = quarloctl({"ssh", "web", "ls", "-h", "--json", "--help"});
        QVERIFY2(run.status == 0, qPrintable(describe(run)));
        const QList<QByteArray> words = run.out.trimmed().split('\n');
        QCOMPARE(words.mid(words.size() - 4), (QList<QByteArray>{"ls", "-h", "--json", "--help"}));
        QVERIFY(!run.out.contains("Usage"));
    }

    // Every port from 1 to 65535, and adding one switches the box's forwarding on.
    void forward_add_takes_every_port_and_switches_forwarding_on_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("status");
        QTest::addRow("1") << "1" << 0;
        QTest::addRow("65535") << "65535" << 0;
        QTest::addRow("0") << "0" << 2;
        QTest::addRow("65536") << "65536" << 2;
    }
    void forward_add_takes_every_port_and_switches_forwarding_on()
    {
        QFETCH(QString, port);
        QFETCH(int, status);
        QRLBoxSSHTunnels *tunnels = TunnelFixture::tunnels_of(*box(3));
        QVERIFY(tunnels);
        tunnels->set_enabled(false);
        const Run run = quarloctl({"forward", "api", "add", port});
        QVERIFY2(run.status == status, qPrintable(describe(run)));
        const QJsonObject api =
            QJsonDocument::fromJson(quarloctl({"--json", "status"}).out)["boxes"][2].toObject();
        QCOMPARE(api["name"].toString(), QStringLiteral("api"));
        QCOMPARE(api["forwarding"]["enabled"].toBool(), status == 0);
        QCOMPARE(api["forwarding"]["ports"].toArray().contains(port.toInt()), status == 0);
        if (status == 0)
            QCOMPARE(quarloctl({"forward", "api", "remove", port}).status, 0);
        tunnels->set_enabled(false);
    }

    // "sync --wait" returns when the run it asked for has ended, with its outcome: here the box
    // cannot be reached, so it fails with unison's message; the status shows the error.
    void sync_wait_ends_with_the_runs_outcome()
    {
        QRLBoxFileSync *sync = qrl_configuration(box(1)->file_sync());
        QVERIFY(sync);
        const Run off = quarloctl({"sync", "web", "--wait"});
        QVERIFY2(off.status == 6 && off.err.contains("File sync is off for web."),
                 qPrintable(describe(off)));

        sync->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(sync->file_sync_task()->state() != QRLFileSyncTask::State::Idle,
                                 TunnelFixture::WAIT_MS);
        const Run run = quarloctl({"sync", "web", "--wait"});
        QVERIFY2(run.status == 1 &&
                     run.err == "quarloctl: the sync failed: Lost connection with the server\n",
                 qPrintable(describe(run)));
        // A run going on (the one that follows a request made during a run, or the retry) shows
        // no error until it ends too: the status shows the error between runs.
        const auto web_status = [this]() -> const QJsonObject {
            return QJsonDocument::fromJson(quarloctl({"--json", "status"}).out)["boxes"][0]
                .toObject();
        };
        QTRY_COMPARE_WITH_TIMEOUT(web_status()["sync"]["error"].toString(),
                                  QStringLiteral("Lost connection with the server"),
                                  TunnelFixture::WAIT_MS);
        const QJsonObject web = web_status();
        QVERIFY(web["sync"]["conflicts"].isArray());
        QVERIFY(web["sync"].toObject().contains(QStringLiteral("waiting_reason")));
        Run table;
        QTRY_VERIFY2_WITH_TIMEOUT((table = quarloctl({"status"}),
                                   table.out.contains("error: Lost connection with the server")),
                                  table.out.constData(), TunnelFixture::WAIT_MS);

        // Switched off while a caller waits: it is told so rather than left waiting.
        QProcess waiting;
        waiting.start(qEnvironmentVariable("QUARLO_CTL"), {"sync", "web", "--wait"});
        QVERIFY(waiting.waitForStarted());
        QTest::qWait(200);
        sync->set_enabled(false);
        QTRY_COMPARE_WITH_TIMEOUT(waiting.state(), QProcess::NotRunning, TunnelFixture::WAIT_MS);
        QVERIFY2(waiting.exitCode() == 1, waiting.readAllStandardError().constData());
    }

    // What the sync keeps is listed and put back from the command line; a box that cannot be
    // reached leaves this computer's side listed and says so.
    void kept_files_are_listed_and_put_back()
    {
        QRLBoxFileSync *sync = qrl_configuration(box(1)->file_sync());
        QVERIFY(sync);
        const Run off = quarloctl({"kept", "web"});
        QVERIFY2(off.status == 6 && off.err.contains("File sync is off for web."),
                 qPrintable(describe(off)));
        sync->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(sync->file_sync_task()->state() != QRLFileSyncTask::State::Idle,
                                 TunnelFixture::WAIT_MS);
        const QString run = QRLFileSyncBackups::stamp(QDateTime::currentDateTimeUtc());
        const QString kept = sync->file_sync_task()->backup_root() + "/" + run + "/docs/notes.txt";
        QVERIFY(QDir().mkpath(QFileInfo(kept).path()));
        QFile file(kept);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("old notes\n") == 10);
        file.close();

        const Run listed = quarloctl({"kept", "web"});
        QVERIFY2(listed.status == 0 &&
                     listed.out.contains("  on this computer  docs/notes.txt\n") &&
                     listed.err.contains("the box's side could not be read"),
                 qPrintable(describe(listed)));
        const QJsonObject json =
            QJsonDocument::fromJson(quarloctl({"--json", "kept", "web"}).out).object();
        QCOMPARE(json["box"].toString(), QStringLiteral("web"));
        QCOMPARE(json["kept"][0]["path"].toString(), QStringLiteral("docs/notes.txt"));
        QCOMPARE(json["kept"][0]["side"].toString(), QStringLiteral("here"));
        QCOMPARE(json["kept"][0]["bytes"].toInt(), 10);

        const Run put = quarloctl({"put-back", "web", "docs/notes.txt", "never.txt"});
        QVERIFY2(put.status == 1 && put.out == "Put back: docs/notes.txt\n" &&
                     put.err == "quarloctl: not put back: never.txt: nothing of it is kept\n",
                 qPrintable(describe(put)));
        QFile back(sync->file_sync_task()->local_path() + "/docs/notes.txt");
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(back.readAll(), QByteArray("old notes\n"));
        QVERIFY(!QFileInfo::exists(kept));
        sync->set_enabled(false);
    }
};

QRL_TEST_MAIN(tst_QRLControlAdaptor)
#include "tst_QRLControlAdaptor.moc"
