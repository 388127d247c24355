#include "QRLBoxSSH.h"
#include "QRLTestMain.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

// Leftover clients of an earlier run are found by process name or by argv[0] (a launcher that
// executes ssh under its own name keeps only argv[0]); other processes are left alone.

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
};

QRL_TEST_MAIN(TestBoxSSH)
#include "tst_QRLBoxSSH.moc"
