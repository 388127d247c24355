#include "QRLTestMain.h"
#include "QRLXdgAutostart.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

namespace {
void write_entry(const QString &path, const QByteArray &exec_line)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Desktop Entry]\nType=Application\nName=X\n" + exec_line + "\n");
}
} // namespace

class TestXdgAutostart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void adding_twice_leaves_one_entry_that_starts_the_app()
    {
        QTemporaryDir dir;
        QRLXdgAutostart list(dir.path());
        const QString app = QStringLiteral("/opt/My \"Apps\"/$HOME/quarlo");
        list.add(app);
        list.add(app);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"quarlo.desktop"});
        QCOMPARE(QRLXdgAutostart::exec_target(list.entry_path()), app);
        // Skipped by the session once the program is gone.
        QFile file(list.entry_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("\nTryExec=" + app.toUtf8() + "\n"));
    }

    void percent_sign_in_the_path_is_not_a_field_code()
    {
        QTemporaryDir dir;
        QRLXdgAutostart list(dir.path());
        const QString app = QStringLiteral("/opt/100%U/quarlo");
        list.add(app);
        QFile file(list.entry_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("\nExec=\"/opt/100%%U/quarlo\"\n"));
        QCOMPARE(QRLXdgAutostart::exec_target(list.entry_path()), app);
    }

    void exec_target_data()
    {
        QTest::addColumn<QByteArray>("exec_line");
        QTest::addColumn<QString>("target");
        QTest::addRow("plain with field code")
            << QByteArray("Exec=/usr/bin/app %U") << "/usr/bin/app";
        QTest::addRow("spaces around the equals sign")
            << QByteArray("Exec = /usr/bin/app") << "/usr/bin/app";
        QTest::addRow("quoted with escapes")
            << QByteArray(R"(Exec="/opt/a \\"b\\" \\$c \\\\d" --x)") << R"(/opt/a "b" $c \d)";
        QTest::addRow("key-file space escape")
            << QByteArray(R"(Exec=\s/usr/bin/app)") << "/usr/bin/app";
        QTest::addRow("doubled percent") << QByteArray("Exec=/opt/100%%/app") << "/opt/100%/app";
        QTest::addRow("other key only") << QByteArray("TryExec=/usr/bin/app") << QString();
    }
    void exec_target()
    {
        QFETCH(QByteArray, exec_line);
        QFETCH(QString, target);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.desktop"));
        write_entry(path, exec_line);
        QCOMPARE(QRLXdgAutostart::exec_target(path), target);
    }

    void removes_exactly_the_entries_of_the_app()
    {
        QTemporaryDir dir;
        const QString app = QStringLiteral("/usr/bin/quarlo");
        QRLXdgAutostart list(dir.path());
        list.add(app);
        write_entry(dir.filePath(QStringLiteral("second.desktop")),
                    "Exec=/usr/bin/quarlo --hidden");
        write_entry(dir.filePath(QStringLiteral("spaced.desktop")), "Exec = /usr/bin/quarlo");
        write_entry(dir.filePath(QStringLiteral("case.desktop")), "Exec=/usr/bin/Quarlo");
        write_entry(dir.filePath(QStringLiteral("other.desktop")), "Exec=/usr/bin/other-app");
        write_entry(dir.filePath(QStringLiteral("broken.desktop")), "Exec=\"/usr/bin/quarlo");
        QFile::copy(dir.filePath(QStringLiteral("other.desktop")),
                    dir.filePath(QStringLiteral("locked.desktop")));
        QFile::setPermissions(dir.filePath(QStringLiteral("locked.desktop")),
                              QFileDevice::Permissions());

        list.remove(app);

        QStringList left = QDir(dir.path()).entryList(QDir::Files);
        left.sort();
        // Both entries of the app go; a different letter case, other apps, an unterminated
        // quote and an unreadable entry stay.
        QCOMPARE(left, (QStringList{"broken.desktop", "case.desktop", "locked.desktop",
                                    "other.desktop"}));
    }

    // At start and sign-in: a build never registers itself, and the app's own entry goes when
    // it starts a program that is gone or, for an installed program, another one.
    void login_item_at_start_data()
    {
        QTest::addColumn<QString>("program"); // "build" or "installed"
        QTest::addColumn<QString>("entry");   // what the entry starts before: "", or a program
        QTest::addColumn<QString>("after");   // what it starts after the start and a sign-in

        QTest::addRow("build, nothing") << "build"
                                        << ""
                                        << "";
        QTest::addRow("installed, nothing") << "installed"
                                            << ""
                                            << "installed";
        QTest::addRow("installed, itself") << "installed"
                                           << "installed"
                                           << "installed";
        QTest::addRow("installed, a build the demo registered") << "installed"
                                                                << "build"
                                                                << "installed";
        QTest::addRow("installed, a removed package") << "installed"
                                                      << "gone"
                                                      << "installed";
        QTest::addRow("build, a removed package") << "build"
                                                  << "gone"
                                                  << "";
        QTest::addRow("build, an installed copy") << "build"
                                                  << "installed"
                                                  << "installed";
        QTest::addRow("build, itself from an older demo") << "build"
                                                          << "build"
                                                          << "build";
    }
    void login_item_at_start()
    {
        QFETCH(QString, program);
        QFETCH(QString, entry);
        QFETCH(QString, after);
        QTemporaryDir dir;
        const QHash<QString, QString> programs{
            {"build", dir.filePath(QStringLiteral("build/bin/quarlo"))},
            {"installed", dir.filePath(QStringLiteral("usr/bin/quarlo"))},
            {"gone", dir.filePath(QStringLiteral("opt/removed/bin/quarlo"))}};
        for (const char *name : {"build", "installed"}) {
            const QString path = programs.value(QLatin1String(name));
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner));
        }
        QFile cache(dir.filePath(QStringLiteral("build/CMakeCache.txt")));
        QVERIFY(cache.open(QIODevice::WriteOnly));
        cache.close();

        QRLXdgAutostart list(dir.filePath(QStringLiteral("autostart")));
        if (!entry.isEmpty())
            list.add(programs.value(entry));
        QRLLoginItem::remove_stale(list, programs.value(program));
        QRLLoginItem::add_at_sign_in(list, programs.value(program));
        QCOMPARE(list.own_target(), after.isEmpty() ? QString() : programs.value(after));
    }

    void silent_when_the_folder_cannot_be_made()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        QRLXdgAutostart list(dir.filePath(QStringLiteral("file/autostart")));
        list.add(QStringLiteral("/usr/bin/quarlo"));
        list.remove(QStringLiteral("/usr/bin/quarlo"));
        QVERIFY(!QFile::exists(list.entry_path()));
    }
};

QRL_TEST_MAIN(TestXdgAutostart)
#include "tst_QRLXdgAutostart.moc"
