#include "QRLBoxSSH.h"
#include "QRLProcessTable.h"
#include "QRLTestMain.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <csignal>

// Leftover clients of an earlier run are found by process name or by argv[0] (a launcher that
// executes ssh under its own name keeps only argv[0]); other processes are left alone. Better
// still, the launchers' programs end with the app that started them, even a killed one.

class TestBoxSSH : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void leftover_processes_are_killed_by_name()
    {
        QTemporaryDir dir;
        const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        QVERIFY(!sleep.isEmpty());
        // Named by its file: the process name is "qrl-leftover-a".
        const QString renamed = dir.filePath(QStringLiteral("qrl-leftover-a"));
        QVERIFY(QFile::copy(sleep, renamed));
        QVERIFY(QFile::setPermissions(renamed, QFile::permissions(sleep)));

        QProcess by_name, by_argv0, other;
        by_name.start(renamed, {QStringLiteral("600")});
        by_argv0.start(QStringLiteral("bash"),
                       {QStringLiteral("-c"), QStringLiteral("exec -a qrl-leftover-a sleep 600")});
        other.start(QStringLiteral("bash"),
                    {QStringLiteral("-c"), QStringLiteral("exec -a qrl-leftover-ab sleep 600")});
        for (QProcess *process : {&by_name, &by_argv0, &other})
            QVERIFY(process->waitForStarted(10000));
        // Until bash has executed sleep under the new name.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(by_argv0.processId()));
                return cmdline.open(QIODevice::ReadOnly) &&
                       cmdline.readAll().startsWith("qrl-leftover-a");
            }(),
            20000);

        QRLBoxSSH::kill_leftover_processes(QStringLiteral("qrl-leftover-a"));
        QVERIFY(by_name.waitForFinished(20000));
        QVERIFY(by_argv0.waitForFinished(20000));
        QCOMPARE(by_name.exitStatus(), QProcess::CrashExit);
        QCOMPARE(other.state(), QProcess::Running);
        other.kill();
        other.waitForFinished(10000);
    }

    // The app killed (SIGKILL: it cleans nothing up) takes the long-running programs it
    // started through the launchers with it: the tunnel client, the sync's connection master,
    // a unison run. A shell stands in for the app as their parent.
    void launched_programs_end_with_a_killed_app_data()
    {
        QTest::addColumn<QString>("launcher");
        QTest::addColumn<QStringList>("arguments");
        // A server that accepts and never greets: ssh waits for its banner for good.
        static QTcpServer silent;
        if (!silent.isListening())
            QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const QString unison_port = QString::number(probe.serverPort());
        probe.close();
        QTest::addRow("ssh client")
            << "quarlo-ssh" << QStringList{"-F", "/dev/null",
                                           "-o", "BatchMode=yes",
                                           "-p", QString::number(silent.serverPort()),
                                           "-N", "127.0.0.1"};
        QTest::addRow("unison") << "quarlo-unison" << QStringList{"-socket", unison_port};
    }
    void launched_programs_end_with_a_killed_app()
    {
        QFETCH(QString, launcher);
        QFETCH(QStringList, arguments);
        const QString path = QRLBoxSSH::executable(launcher);
        QVERIFY2(QFileInfo(path).isExecutable(), qPrintable(path));
        QProcess app;
        app.start(QStringLiteral("bash"),
                  QStringList{QStringLiteral("-c"), QStringLiteral("\"$0\" \"$@\" & echo $!; wait"),
                              path} +
                      arguments);
        QTRY_VERIFY_WITH_TIMEOUT(app.canReadLine(), 20000);
        const qint64 child = app.readLine().trimmed().toLongLong();
        QVERIFY(child > 0);
        // Running under its name: the launcher has handed over to the program.
        QTRY_COMPARE_WITH_TIMEOUT(QRLProcessTable::program_name(child), launcher, 20000);
        QTest::qWait(300);
        QVERIFY(QRLProcessTable::alive(child));

        ::kill(pid_t(app.processId()), SIGKILL);
        QVERIFY(app.waitForFinished(10000));
        const bool ended = QTest::qWaitFor([&] { return !QRLProcessTable::alive(child); }, 10000);
        if (!ended)
            ::kill(pid_t(child), SIGKILL);
        QVERIFY2(ended, "the program outlived the app that started it");
    }
};

QRL_TEST_MAIN(TestBoxSSH)
#include "tst_QRLBoxSSH.moc"
