/*
 * Keeps a text file in step with the child processes of the manager's tasks, and uses the files of
 * earlier instances to kill what outlived them. Both directions share one line format, process id
 * and start time: line_of() produces it, parse() reads it back, and running() compares it with
 * /proc. The first line of a file stands for the instance and decides whether the lines after it
 * are acted on. The manager's tasks_changed signal drives the rewrites, and the destructor removes
 * the file on an orderly exit.
 */
#include "QRLChildRecord.h"

#include "QRLBoxSSH.h"
#include "QRLChildProcess.h"
#include "QRLLog.h"
#include "QRLTask.h"
#include "QRLTaskManager.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString PREFIX = QStringLiteral("instance-");

struct Identity
{
    pid_t pid = 0;
    qint64 start = -1;
};

Identity parse(const QByteArray &line)
{
    // "4711 98765" gives pid 4711 and start 98765. Anything else, such as the empty piece after
    // the last newline, gives pid 0, which running() rejects. Pids below 2 are refused too: kill()
    // takes 0 and negative numbers as process groups.
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() != 2)
        return {};
    bool pid_ok = false, start_ok = false;
    const Identity identity{pid_t(fields[0].toLongLong(&pid_ok)), fields[1].toLongLong(&start_ok)};
    return pid_ok && start_ok && identity.pid > 1 ? identity : Identity{};
}

bool running(const Identity &identity)
{
    return identity.pid > 1 && QRLChildRecord::start_time(identity.pid) == identity.start;
}

QByteArray line_of(pid_t pid)
{
    return QByteArray::number(pid) + ' ' + QByteArray::number(QRLChildRecord::start_time(pid)) +
           '\n';
}

} // namespace

QRLChildRecord::QRLChildRecord(QRLTaskManager *manager, const QString &dir)
    : m_manager(manager), m_path(dir + QLatin1Char('/') + PREFIX + QString::number(::getpid()))
{
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (m_manager)
        connect(m_manager, &QRLTaskManager::tasks_changed, this, &QRLChildRecord::write);
    write();
}

QRLChildRecord::~QRLChildRecord()
{
    QFile::remove(m_path);
}

QString QRLChildRecord::default_dir()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QStringLiteral("/quarlo");
}

void QRLChildRecord::write()
{
    QByteArray content = line_of(::getpid());
    if (m_manager)
        for (QRLTask *task : m_manager->tasks())
            if (task && task->child_process() && task->child_process()->pid() > 0)
                content += line_of(pid_t(task->child_process()->pid()));
    // QSaveFile replaces the old record only at commit(), so a reader finds the old or the new
    // content, not half of one. A failure is only logged.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        qrl_log(QStringLiteral("child record: cannot write ") + m_path);
}

qint64 QRLChildRecord::start_time(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // pid (comm) state ppid ...: field 22, the start time, is the 20th after the last ')'.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // The text taken starts at field 3 (the +2 skips the parenthesis and a space), so field 22 is
    // at index 19.
    return fields.size() > 19 ? fields.at(19).toLongLong() : -1;
}

int QRLChildRecord::end_children_of_dead_instances(const QStringList &names, const QString &dir)
{
    int ended = 0;
    const QStringList files =
        QDir(dir).entryList({PREFIX + QLatin1Char('*')}, QDir::Files | QDir::NoDotAndDotDot);
    for (const QString &name : files) {
        QFile file(dir + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        file.close();
        // The record of a live instance, this one's included, is neither acted on nor removed.
        if (lines.isEmpty() || running(parse(lines.first())))
            continue;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const Identity child = parse(lines.at(i));
            if (!running(child))
                continue;
            struct stat info;
            const QByteArray proc = "/proc/" + QByteArray::number(child.pid);
            if (::stat(proc.constData(), &info) != 0 || info.st_uid != ::getuid())
                continue;
            for (const QString &wanted : names) {
                if (QRLBoxSSH::process_is_named(child.pid, wanted)) {
                    qrl_log(QStringLiteral("ending leftover %1 %2").arg(wanted).arg(child.pid));
                    if (::kill(child.pid, SIGKILL) == 0)
                        ++ended;
                    // One matching name is enough; going on could signal and count the same
                    // process twice.
                    break;
                }
            }
        }
        file.remove();
    }
    return ended;
}
