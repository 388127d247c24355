// The built app as a user starts it: with an empty HOME it writes the default preferences,
// registers its autostart entry and keeps running until it is told to quit.
#include "QRLTestMain.h"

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

    void start(QProcess &app, const QString &home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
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

private Q_SLOTS:
    void first_start_writes_defaults_and_autostart_entry()
    {
        QTemporaryDir home;
        QProcess app;
        start(app, home.path());
        const QString prefs = home.filePath(QStringLiteral(".config/Quarlo/Quarlo.json"));
        const QString entry = home.filePath(QStringLiteral(".config/autostart/quarlo.desktop"));
        // The boot writes notifications last, after registering the autostart entry.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(entry) && read_json(prefs).contains(QStringLiteral(
                                                             "qrl:show_desktop_notifications")),
                                 10000);
        const QJsonObject json = read_json(prefs);
        QCOMPARE(json.value(QStringLiteral("qrl:debug")), QJsonValue(false));
        QCOMPARE(json.value(QStringLiteral("qrl:add_as_login_item")), QJsonValue(true));
        QCOMPARE(json.value(QStringLiteral("qrl:show_desktop_notifications")), QJsonValue(true));
        QFile desktop(entry);
        QVERIFY(desktop.open(QIODevice::ReadOnly));
        QVERIFY(desktop.readAll().contains(
            "Exec=\"" + QFileInfo(quarlo_executable()).canonicalFilePath().toUtf8() + "\""));
        QTest::qWait(300);
        stop(app);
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
};

QRL_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
