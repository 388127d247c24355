#include "QRLTestMain.h"
#include "QRLXdgAutostart.h"

#include <QDir>
#include <QFile>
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
