#include "QRLDevService.h"
#include "QRLKeyValueStore.h"
#include "QRLKeychain.h"
#include "QRLPreferences.h"
#include "QRLStatusNotifierWatcher.h"
#include "QRLTestMain.h"
#include "QRLTrayHost.h"
#include "QRLXdgAutostart.h"
#include "QRLXvfb.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <sys/prctl.h>

// The Debian package as a user gets it: built by cpack from this build tree, checked by lintian,
// unpacked into a fresh root (a prefix other than the one it was built for), and its program run
// from there against a dev service of its own, under a virtual X display, once with an XEmbed
// tray (trayer) and once with a StatusNotifierItem watcher on the session bus. The program is
// driven only the way a desktop drives it (the tray, the keyring, its files), so the installed
// program needs no test interface.
//
// The steps build on each other: once one fails, the rest are skipped.

namespace {

constexpr int WAIT_MS = 120000;
const QString APP_ID = QStringLiteral("io.quarlo.Quarlo");
// A keychain service of its own (the installed "Quarlo" and this environment), so that the
// token put there for the app never meets another test's.
const QString ENVIRONMENT = QStringLiteral("package-test");
const QString KEYCHAIN_SERVICE = QStringLiteral("Quarlo (package-test)");
const QString USERNAME = QStringLiteral("demo");

struct Run
{
    int exit_code = -1; // -1: did not start, crashed or timed out
    QByteArray output;  // standard output and error
};

Run run(const QString &program, const QStringList &arguments, int timeout_ms = WAIT_MS)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(timeout_ms))
        return {-1, "cannot start " + program.toUtf8()};
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(timeout_ms);
        return {-1, process.readAll() + "\n(timed out)"};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAll()};
}

bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           file.commit();
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void end_with_parent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_scratch;
    QString m_deb;
    QString m_root;
    QString m_home;
    QRLXvfb m_xvfb;
    std::unique_ptr<QRLTrayHost> m_tray;
    QRLDevService m_service;
    QProcess m_app;
    bool m_broken = false;

    // A path of the installed tree (below its /usr).
    QString installed(const QString &relative) const { return m_root + "/usr/" + relative; }

    // A HOME in which the user has signed in before (the token in the keyring, the user name in
    // the preferences) and has a registered key, with the dev service's address in the user's
    // configuration.
    QString prepare_home()
    {
        m_home = m_scratch.filePath(QStringLiteral("home"));
        const QJsonObject info{{"QRLHost", m_service.host()},
                               {"QRLMixPanelHost", m_service.host()},
                               {"QRLPusherHost", m_service.push_host()},
                               {"QRLEnv", ENVIRONMENT}};
        if (!write_file(m_home + "/.config/Quarlo/Info.json", QJsonDocument(info).toJson()))
            return QStringLiteral("cannot write the configuration");
        QRLKeyValueStore(m_home + "/.config/Quarlo/Quarlo.json")
            .write(QRLPreferences::name(QRLPreferences::Username), USERNAME);

        const QString token = m_service.access_token(USERNAME, USERNAME);
        if (token.isEmpty())
            return QStringLiteral("no token from the dev service");
        const QRLKeychain::Result stored = QRLKeychain::write(KEYCHAIN_SERVICE, USERNAME, token);
        if (stored.error)
            return QStringLiteral("keychain: ") + stored.error->message;

        const QString key = m_home + "/.ssh/id_rsa";
        QDir().mkpath(m_home + "/.ssh");
        const Run keygen = run(QStringLiteral("ssh-keygen"),
                               {"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", key});
        if (keygen.exit_code != 0)
            return QStringLiteral("ssh-keygen: ") + QString::fromUtf8(keygen.output);
        const QRLDevService::Reply registered = m_service.api(
            "POST", QStringLiteral("/public_keys"), token,
            {{"public_key[key]", QString::fromUtf8(read_file(key + ".pub").trimmed())}});
        if (registered.status / 100 != 2)
            return QStringLiteral("registering the key: ") + QString::fromUtf8(registered.body);
        return {};
    }

    bool launch_installed_app()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + "/.config");
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + "/.local/share");
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + "/.cache");
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_home + "/.local/state");
        env.insert(QStringLiteral("XDG_DATA_DIRS"), installed("share") + ":/usr/share");
        env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // What the installed program finds, it finds on its own.
        for (const char *name :
             {"WAYLAND_DISPLAY", "QUARLO_RESOURCES_DIR", "QUARLO_LIBEXEC_DIR", "QUARLO_AUTOMATION"})
            env.remove(QLatin1String(name));
        m_app.setProcessEnvironment(env);
        m_app.setWorkingDirectory(m_home);
        m_app.setProcessChannelMode(QProcess::MergedChannels);
        m_app.setChildProcessModifier(end_with_parent);
        m_app.start(installed("bin/quarlo"));
        return m_app.waitForStarted(WAIT_MS);
    }

    void stop_app()
    {
        if (m_app.state() == QProcess::NotRunning)
            return;
        m_app.terminate();
        if (!m_app.waitForFinished(WAIT_MS / 4)) {
            m_app.kill();
            m_app.waitForFinished(WAIT_MS / 4);
        }
    }

    // Waits until the app shows a window that is not among `before`: the menu it opens.
    bool a_new_window_shows(const QList<QByteArray> &before)
    {
        return QTest::qWaitFor(
            [&] {
                const QList<QByteArray> now = m_tray->shown_windows(m_app.processId());
                for (const QByteArray &id : now)
                    if (!before.contains(id))
                        return true;
                return false;
            },
            WAIT_MS);
    }

private Q_SLOTS:
    void initTestCase()
    {
        for (const char *tool : {"dpkg-deb", "lintian", "desktop-file-validate", "appstreamcli",
                                 "Xvfb", "trayer", "xdotool", "ssh-keygen"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is needed (scripts/install-deps)")
                                     .arg(QLatin1String(tool))));
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("a session bus with a Secret Service is needed (scripts/test runs one)");

        // Built once, into a folder of its own (scripts/package's build/package is left alone).
        const QString out = m_scratch.filePath(QStringLiteral("package"));
        const Run cpack =
            run(qEnvironmentVariable("QUARLO_CPACK"),
                {"-G", "DEB", "--config", qEnvironmentVariable("QUARLO_CPACK_CONFIG"), "-B", out},
                WAIT_MS * 4);
        QVERIFY2(cpack.exit_code == 0, cpack.output.constData());
        const QStringList debs = QDir(out).entryList({QStringLiteral("quarlo_*.deb")}, QDir::Files);
        QCOMPARE(debs.size(), 1);
        m_deb = QDir(out).filePath(debs.first());

        m_root = m_scratch.filePath(QStringLiteral("root"));
        const Run unpack = run(QStringLiteral("dpkg-deb"), {"-x", m_deb, m_root});
        QVERIFY2(unpack.exit_code == 0, unpack.output.constData());
    }

    void init()
    {
        if (m_broken)
            QSKIP("an earlier step failed");
    }

    void cleanup()
    {
        if (!QTest::currentTestFailed())
            return;
        m_broken = true;
        if (m_app.state() != QProcess::NotRunning || m_app.exitCode() != 0)
            qWarning().noquote() << "app output:" << m_app.readAll();
    }

    void cleanupTestCase()
    {
        stop_app();
        QRLKeychain::remove(KEYCHAIN_SERVICE, USERNAME);
        m_tray.reset();
        m_service.stop();
        m_xvfb.stop();
    }

    void lintian_finds_no_error()
    {
        const Run lintian =
            run(QStringLiteral("lintian"), {"--fail-on", "error", m_deb}, WAIT_MS * 2);
        QVERIFY2(lintian.exit_code == 0, lintian.output.constData());
    }

    void the_package_depends_on_what_the_app_uses_data()
    {
        QTest::addColumn<QString>("package");
        // Libraries (found by dpkg-shlibdeps).
        for (const char *library : {"libqt6widgets6", "libqt6network6", "libqt6dbus6",
                                    "libqt6websockets6", "libqt6keychain1", "libssl3"})
            QTest::addRow("%s", library) << QString::fromLatin1(library);
        // Programs and plugins it runs without linking them.
        for (const char *other : {"openssh-client", "unison", "qt6-qpa-plugins", "libqt6svg6"})
            QTest::addRow("%s", other) << QString::fromLatin1(other);
    }
    void the_package_depends_on_what_the_app_uses()
    {
        QFETCH(QString, package);
        const Run depends = run(QStringLiteral("dpkg-deb"), {"--field", m_deb, "Depends"});
        QCOMPARE(depends.exit_code, 0);
        const QRegularExpression named(
            QStringLiteral("(^|[ ,|])%1( |,|$)").arg(QRegularExpression::escape(package)));
        QVERIFY2(named.match(QString::fromUtf8(depends.output.trimmed())).hasMatch(),
                 depends.output.constData());
    }

    void apt_can_install_it()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("apt-get")).isEmpty())
            QSKIP("apt-get is not installed");
        // A dry run: every dependency is known to apt (or installed) and none conflicts.
        const Run apt = run(QStringLiteral("apt-get"), {"--simulate", "install", m_deb}, WAIT_MS);
        QVERIFY2(apt.exit_code == 0 && apt.output.contains("Inst quarlo "), apt.output.constData());
    }

    void the_files_are_where_a_desktop_looks_for_them_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("executable");
        QTest::addRow("program") << "bin/quarlo" << true;
        QTest::addRow("ssh launcher") << "libexec/quarlo/quarlo-ssh" << true;
        QTest::addRow("unison launcher") << "libexec/quarlo/quarlo-unison" << true;
        QTest::addRow("configuration") << "share/quarlo/Info.json" << false;
        QTest::addRow("licence") << "share/quarlo/LICENSE" << false;
        QTest::addRow("folder icon") << "share/quarlo/QuarloFolderIcon.svg" << false;
        QTest::addRow("desktop entry") << "share/applications/io.quarlo.Quarlo.desktop" << false;
        QTest::addRow("metainfo") << "share/metainfo/io.quarlo.Quarlo.metainfo.xml" << false;
        QTest::addRow("scalable icon")
            << "share/icons/hicolor/scalable/apps/io.quarlo.Quarlo.svg" << false;
        QTest::addRow("symbolic icon")
            << "share/icons/hicolor/symbolic/apps/io.quarlo.Quarlo-symbolic.svg" << false;
        for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
            QTest::addRow("%dpx icon", size)
                << QStringLiteral("share/icons/hicolor/%1x%1/apps/io.quarlo.Quarlo.png").arg(size)
                << false;
        QTest::addRow("manual page") << "share/man/man1/quarlo.1.gz" << false;
        QTest::addRow("copyright") << "share/doc/quarlo/copyright" << false;
        QTest::addRow("changelog") << "share/doc/quarlo/changelog.gz" << false;
    }
    void the_files_are_where_a_desktop_looks_for_them()
    {
        QFETCH(QString, path);
        QFETCH(bool, executable);
        const QFileInfo file(installed(path));
        QVERIFY2(file.isFile(), qPrintable(path));
        QCOMPARE(file.isExecutable(), executable);
        // A PNG icon is drawn at the size its folder names.
        const QRegularExpression sized(QStringLiteral("/(\\d+)x\\1/apps/.*\\.png$"));
        if (const QRegularExpressionMatch match = sized.match(path); match.hasMatch()) {
            const int size = match.captured(1).toInt();
            QCOMPARE(QImage(file.filePath()).size(), QSize(size, size));
        }
    }

    void the_package_holds_nothing_else_of_the_build()
    {
        // The dev service is a development stand-in; the launchers live with the helpers only.
        for (const char *path :
             {"bin/quarlo-devservice", "share/quarlo/quarlo-ssh", "share/quarlo/quarlo-unison"})
            QVERIFY2(!QFileInfo::exists(installed(QLatin1String(path))), path);
        QCOMPARE(QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"usr"});
    }

    void the_desktop_entry_and_the_metainfo_validate()
    {
        const QString entry = installed("share/applications/io.quarlo.Quarlo.desktop");
        const Run desktop = run(QStringLiteral("desktop-file-validate"), {entry});
        QVERIFY2(desktop.exit_code == 0 && desktop.output.trimmed().isEmpty(),
                 desktop.output.constData());
        const QByteArray text = read_file(entry);
        QVERIFY2(text.contains("\nExec=quarlo\n"), text.constData());
        QVERIFY2(text.contains("\nIcon=io.quarlo.Quarlo\n"), text.constData());

        const Run metainfo = run(
            QStringLiteral("appstreamcli"),
            {"validate", "--no-net", installed("share/metainfo/io.quarlo.Quarlo.metainfo.xml")});
        QVERIFY2(metainfo.exit_code == 0, metainfo.output.constData());
    }

    void the_installed_app_shows_its_menu_in_an_xembed_tray()
    {
        QVERIFY2(m_xvfb.start(QStringLiteral("1024x700x24")), qPrintable(m_xvfb.error()));
        m_tray = std::make_unique<QRLTrayHost>(m_xvfb.display());
        QVERIFY2(m_tray->start(), qPrintable(m_tray->error()));
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        const QString error = prepare_home();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(launch_installed_app());

        // Signed in from the keyring with the installed configuration, the icon is embedded.
        QRect panel;
        QTRY_VERIFY_WITH_TIMEOUT((panel = m_tray->panel()).width() > 10, WAIT_MS);
        const QList<QByteArray> before = m_tray->shown_windows(m_app.processId());
        QVERIFY(m_tray->click(panel.center()));
        QVERIFY2(a_new_window_shows(before), "no menu opened on a click on the icon");
        m_tray->screenshot(QDir::current().filePath("package-xembed-menu.png"));
        QVERIFY(m_tray->press_key(QStringLiteral("Escape")));
    }

    void autostart_starts_the_installed_program()
    {
        const QString entry = m_home + "/.config/autostart/quarlo.desktop";
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(entry), WAIT_MS);
        QCOMPARE(QRLXdgAutostart::exec_target(entry),
                 QFileInfo(installed("bin/quarlo")).canonicalFilePath());
        // The icon it names is one the package installs.
        QVERIFY2(read_file(entry).contains("\nIcon=io.quarlo.Quarlo\n"), read_file(entry));
        const Run validate = run(QStringLiteral("desktop-file-validate"), {entry});
        QVERIFY2(validate.exit_code == 0, validate.output.constData());
        stop_app();
    }

    void the_installed_app_shows_its_menu_through_a_status_notifier_watcher()
    {
        QRLStatusNotifierWatcher watcher;
        QVERIFY2(watcher.start(), qPrintable(watcher.error()));
        QVERIFY(launch_installed_app());

        // The item registers with the watcher instead of embedding itself in the tray.
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.items().isEmpty(), WAIT_MS);
        const QRLStatusNotifierWatcher::Item item = watcher.items().constFirst();
        QCOMPARE(watcher.items().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(
            watcher.item_property(item, "Status").toString() == QLatin1String("Active"), WAIT_MS);

        // Its menu is exported, with one entry per box, each with the box's actions.
        QRLStatusNotifierWatcher::MenuEntry menu;
        const auto lists_the_boxes = [&] {
            menu = watcher.menu(item);
            const QStringList labels = menu.child_labels();
            return labels.contains("web") && labels.contains("api") && labels.contains("data");
        };
        QTRY_VERIFY2_WITH_TIMEOUT(lists_the_boxes(),
                                  qPrintable(menu.child_labels().join(", ") + watcher.error()),
                                  WAIT_MS);
        // A box's actions are there once a panel opens its submenu.
        for (const QRLStatusNotifierWatcher::MenuEntry &box : menu.children) {
            if (box.label() != QLatin1String("api"))
                continue;
            QRLStatusNotifierWatcher::MenuEntry submenu;
            QTRY_VERIFY2_WITH_TIMEOUT(
                (submenu = watcher.menu(item, box.id)).child_labels().contains("Start"),
                qPrintable(submenu.child_labels().join(", ") + watcher.error()), WAIT_MS);
        }

        // Activating it (a click on the panel's icon) opens the menu.
        const QList<QByteArray> before = m_tray->shown_windows(m_app.processId());
        QVERIFY2(watcher.activate(item, 900, 12), qPrintable(watcher.error()));
        QVERIFY2(a_new_window_shows(before), "no menu opened on activation");
        m_tray->screenshot(QDir::current().filePath("package-sni-menu.png"));
        QVERIFY(m_tray->press_key(QStringLiteral("Escape")));
        stop_app();
    }
};

QRL_TEST_MAIN(TestPackage)
#include "tst_package.moc"
