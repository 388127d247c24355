// The built app as a user starts it: with an empty HOME it writes the default preferences and
// keeps running until it is told to quit; its autostart entry waits for a sign-in (the
// end-to-end test sees it written then). It is the one
// instance of its session: a second launch shows the first and ends. At launch it ends the
// ssh/unison children an instance that died left behind. Each test's app runs on a private
// session bus, so tests beside it that launch the app do not meet it.
#include "QRLPrivateBus.h"
#include "QRLProcessTable.h"
#include "QRLTestMain.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace {

QString quarlo_executable()
{
    return qEnvironmentVariable("QUARLO_BUILD_DIR") + QStringLiteral("/bin/quarlo");
}

QJsonObject read_json(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

    QRLPrivateBus m_bus;

    void start(QProcess &app, const QString &home,
               QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir(home));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(channels);
        app.start(quarlo_executable(), {});
        QVERIFY2(app.waitForStarted(10000), qPrintable(app.errorString()));
    }

    void stop(QProcess &app)
    {
        QVERIFY2(app.state() == QProcess::Running, "the app keeps running in its event loop");
        app.terminate();
        QVERIFY(app.waitForFinished(10000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
    }

    static QString runtime_dir(const QString &home)
    {
        const QString dir = home + QStringLiteral("/runtime");
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return dir;
    }

    static bool instance_running()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("io.quarlo.Quarlo"));
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY2(m_bus.start(), qPrintable(m_bus.error())); }

    void first_start_writes_defaults_but_no_autostart_entry()
    {
        QTemporaryDir home;
        QProcess app;
        start(app, home.path());
        const QString prefs = home.filePath(QStringLiteral(".config/Quarlo/Quarlo.json"));
        const QString autostart = home.filePath(QStringLiteral(".config/autostart"));
        QTRY_VERIFY_WITH_TIMEOUT(
            read_json(prefs).contains(QStringLiteral("qrl:show_desktop_notifications")), 10000);
        const QJsonObject json = read_json(prefs);
        QCOMPARE(json.value(QStringLiteral("qrl:debug")), QJsonValue(false));
        QCOMPARE(json.value(QStringLiteral("qrl:add_as_login_item")), QJsonValue(true));
        QCOMPARE(json.value(QStringLiteral("qrl:show_desktop_notifications")), QJsonValue(true));
        QTest::qWait(300);
        stop(app);
        // Not signed in: a program only tried out does not start at every login.
        QVERIFY(QDir(autostart).entryList(QDir::Files).isEmpty());
    }

    void login_item_off_creates_no_entry()
    {
        QTemporaryDir home;
        QDir().mkpath(home.filePath(QStringLiteral(".config/Quarlo")));
        QFile prefs(home.filePath(QStringLiteral(".config/Quarlo/Quarlo.json")));
        QVERIFY(prefs.open(QIODevice::WriteOnly));
        prefs.write(R"({"qrl:add_as_login_item": false})");
        prefs.close();

        QProcess app;
        start(app, home.path());
        QTRY_VERIFY_WITH_TIMEOUT(
            read_json(prefs.fileName()).contains(QStringLiteral("qrl:show_desktop_notifications")),
            10000);
        QTest::qWait(300);
        stop(app);
        QCOMPARE(read_json(prefs.fileName()).value(QStringLiteral("qrl:add_as_login_item")),
                 QJsonValue(false));
        QVERIFY(!QFile::exists(home.filePath(QStringLiteral(".config/autostart/quarlo.desktop"))));
    }

    void a_second_launch_shows_the_first_and_ends()
    {
        QTemporaryDir home;
        QProcess first;
        start(first, home.path());
        QTRY_VERIFY_WITH_TIMEOUT(instance_running(), 10000);

        QProcess second;
        start(second, home.path(), QProcess::SeparateChannels);
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(second.readAllStandardError().contains("already running; showing it"),
                 "the running instance did not answer");
        QVERIFY(instance_running());
        stop(first);
        QTRY_VERIFY_WITH_TIMEOUT(!instance_running(), 10000);
    }

    // An instance killed outright leaves its record and its clients; the next launch ends the
    // clients it recorded, and nothing else of the same name.
    void launch_ends_the_clients_of_a_dead_instance()
    {
        QTemporaryDir home;
        auto run_as = [](QProcess &process, const char *name) {
            process.start(QStringLiteral("bash"),
                          {QStringLiteral("-c"),
                           QStringLiteral("exec -a %1 sleep 600").arg(QLatin1String(name))});
            return process.waitForStarted(10000) &&
                   QTest::qWaitFor(
                       [&] {
                           QFile cmdline(
                               QStringLiteral("/proc/%1/cmdline").arg(process.processId()));
                           return cmdline.open(QIODevice::ReadOnly) &&
                                  cmdline.readAll().startsWith(name);
                       },
                       10000);
        };
        auto identity = [](qint64 pid) {
            const std::optional<QRLProcessTable::Stat> stat = QRLProcessTable::stat(pid);
            if (!stat)
                return QByteArray();
            return QByteArray::number(pid) + ' ' + QByteArray::number(stat->start_time) + '\n';
        };
        QProcess dead_owner, leftover, unrecorded;
        QVERIFY(run_as(dead_owner, "quarlo"));
        QVERIFY(run_as(leftover, "quarlo-ssh"));
        QVERIFY(run_as(unrecorded, "quarlo-ssh"));
        const QByteArray record = identity(dead_owner.processId()) + identity(leftover.processId());
        dead_owner.kill();
        QVERIFY(dead_owner.waitForFinished(10000));
        const QString dir = runtime_dir(home.path()) + QStringLiteral("/quarlo");
        QVERIFY(QDir().mkpath(dir));
        QFile file(dir + QStringLiteral("/instance-1"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(record) == record.size());
        file.close();

        QProcess app;
        start(app, home.path());
        QVERIFY(leftover.waitForFinished(20000));
        QCOMPARE(leftover.exitStatus(), QProcess::CrashExit);
        QTRY_VERIFY_WITH_TIMEOUT(!file.exists(), 10000); // removed once its clients are ended
        QCOMPARE(unrecorded.state(), QProcess::Running);
        unrecorded.kill();
        unrecorded.waitForFinished(10000);
        stop(app);
    }
};

QRL_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
