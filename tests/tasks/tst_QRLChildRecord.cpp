/*
 * Checks a record of child processes from both ends: that a live record lists a running child and
 * vanishes with its owner, and that a cleanup pass ends just what a dead owner left behind. The
 * second test writes its records by hand, owner line first and child line after it, in the format
 * that the first test reads back from a real record. Its processes are bash shells that exec sleep
 * under a chosen argv[0]. The first test needs initTestCase to have installed m_app, whose manager
 * is handed to the record.
 */
#include "ChildFixture.h"
#include "QRLChildRecord.h"
#include "QRLTestMain.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

// An instance writes down its running children; the next instance ends those of instances that
// are no longer running, and only those: never a running instance's, nor a process that merely
// has the same name, nor one that took a recorded process id later.

namespace {

using ChildFixture::WAIT_MS;

QByteArray read_file(const QString &path)
{
    // A file that cannot be opened reads as empty, so a poll of /proc simply fails to match and
    // tries again.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// One record line: id 4711 with start time 98765 gives "4711 98765\n". The start time tells a
// process from a later one that got the same id.
QByteArray identity(qint64 pid, qint64 start)
{
    return QByteArray::number(pid) + ' ' + QByteArray::number(start) + '\n';
}

// A process running under `name` as its argv[0], as the launchers run ssh and unison.
bool start_named(QProcess &process, const QString &name)
{
    // exec replaces bash in place, so processId() is also the id of the renamed sleep.
    process.start(QStringLiteral("bash"),
                  {QStringLiteral("-c"), QStringLiteral("exec -a %1 sleep 600").arg(name)});
    if (!process.waitForStarted(WAIT_MS))
        return false;
    // waitForStarted() can return while the command line still says bash. The '\0' that ends
    // argv[0] is part of the match, so "x-other" does not pass for "x".
    return QTest::qWaitFor(
        [&] {
            return read_file(QStringLiteral("/proc/%1/cmdline").arg(process.processId()))
                .startsWith(name.toUtf8() + '\0');
        },
        WAIT_MS);
}

} // namespace

class TestChildRecord : public QObject
{
    Q_OBJECT

    ChildFixture::TaskApp m_app;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(ChildFixture::path()), "QUARLO_CHILD_FIXTURE not built");
        qrl_install_app(&m_app);
    }
    void cleanupTestCase() { qrl_install_app(nullptr); }

    void the_record_follows_the_running_children()
    {
        QTemporaryDir dir;
        QString path;
        {
            // Lives in a block of its own, so that its destructor has run before the last check
            // looks for the file.
            QRLChildRecord record(&m_app.manager, dir.path());
            path = record.path();
            QCOMPARE(read_file(path), identity(::getpid(), QRLChildRecord::start_time(::getpid())));

            ChildFixture::Task task({"sleep", "60000"});
            task.start();
            QTRY_COMPARE_WITH_TIMEOUT(task.launches, 1, WAIT_MS);
            const QByteArray child =
                identity(task.last_pid, QRLChildRecord::start_time(pid_t(task.last_pid)));
            QVERIFY2(read_file(path).endsWith(child), read_file(path).constData());

            task.kill();
            // Checked without waiting: the entry has to be gone by the time kill() returns.
            QVERIFY(!read_file(path).contains(child));
        }
        QVERIFY2(!QFile::exists(path), "the record outlives its instance");
    }

    void only_children_of_dead_instances_are_ended_data()
    {
        QTest::addColumn<bool>("owner_running");
        QTest::addColumn<bool>("same_name");
        QTest::addColumn<int>("start_offset"); // recorded start time minus the real one
        QTest::addColumn<bool>("ended");
        QTest::addRow("dead instance's child") << false << true << 0 << true;
        QTest::addRow("running instance's child") << true << true << 0 << false;
        QTest::addRow("recorded id now runs another program") << false << false << 0 << false;
        // The id matches but the recorded start time is one less than the real one, which alone
        // must spare the process.
        QTest::addRow("recorded id taken by a newer process") << false << true << -1 << false;
    }

    void only_children_of_dead_instances_are_ended()
    {
        QFETCH(bool, owner_running);
        QFETCH(bool, same_name);
        QFETCH(int, start_offset);
        QFETCH(bool, ended);

        // A unique name: nothing else on this machine is touched.
        const QString name =
            "quarlo-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
        QProcess child, bystander;
        QVERIFY(start_named(child, same_name ? name : name + "-other"));
        QVERIFY(start_named(bystander, name)); // same name, never recorded

        QByteArray owner = identity(::getpid(), QRLChildRecord::start_time(::getpid()));
        if (!owner_running) {
            QProcess gone;
            QVERIFY(start_named(gone, name + "-owner"));
            // The start time is read while the process lives; waitForFinished() then reaps it, so
            // no zombie keeps the id in /proc.
            owner = identity(gone.processId(), QRLChildRecord::start_time(gone.processId()));
            gone.kill();
            QVERIFY(gone.waitForFinished(WAIT_MS));
        }
        QTemporaryDir dir;
        const QString record = dir.filePath(QStringLiteral("instance-1"));
        const qint64 start = QRLChildRecord::start_time(child.processId()) + start_offset;
        QVERIFY(write_file(record, owner + identity(child.processId(), start)));

        QCOMPARE(QRLChildRecord::end_children_of_dead_instances({name}, dir.path()), ended ? 1 : 0);
        if (ended) {
            QVERIFY(child.waitForFinished(WAIT_MS));
            // QProcess reports death by a signal as CrashExit; a sleep that ran out would be a
            // NormalExit.
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        } else {
            QCOMPARE(child.state(), QProcess::Running);
        }
        QCOMPARE(bystander.state(), QProcess::Running);
        // A dead owner's record goes even when its listed child was spared, as in the last two
        // rows.
        QCOMPARE(QFile::exists(record), owner_running);
        for (QProcess *process : {&child, &bystander}) {
            process->kill();
            process->waitForFinished(WAIT_MS);
        }
    }
};

QRL_TEST_MAIN(TestChildRecord)
#include "tst_QRLChildRecord.moc"
