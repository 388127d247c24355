/*
 * Runs a task's child process and keeps the app's task manager informed of it. start obtains the
 * child from initialize_child_process, becomes its delegate and launches it; the child then
 * reports launch, output and end through the child_process_did_ methods. The task owns the child,
 * and a null m_child_process means that nothing is running.
 */
#include "QRLTask.h"

#include "QRLApp.h"
#include "QRLLog.h"
#include "QRLTaskManager.h"

namespace {

QRLTaskManager *task_manager()
{
    QRLAppInterface *app = qrl_app();
    return app ? app->task_manager() : nullptr;
}

} // namespace

QString qrl_object_text(const QObject *object)
{
    if (!object)
        return QStringLiteral("nil");
    const QString class_name = QString::fromLatin1(object->metaObject()->className());
    return QStringLiteral("%1 %1(0x%2)").arg(class_name).arg(quintptr(object), 0, 16);
}

QRLTask::QRLTask(QObject *parent) : QObject(parent) {}

QRLTask::~QRLTask()
{
    // Virtual dispatch no longer reaches a subclass's kill from here, so the call names the
    // version that runs.
    QRLTask::kill();
}

void QRLTask::set_child_process(std::unique_ptr<QRLChildProcess> child)
{
    m_child_process = std::move(child);
    Q_EMIT child_process_changed();
}

void QRLTask::start()
{
    qrl_log(QStringLiteral("starting ") + qrl_object_text(this));
    std::unique_ptr<QRLChildProcess> child = initialize_child_process();
    if (!child) {
        qCWarning(lcTasks) << "task without a child process:" << this;
        set_child_process(nullptr);
        return;
    }
    // Delegate and ownership are in place before launch, so a callback made during it finds the
    // task ready.
    child->set_delegate(this);
    set_child_process(std::move(child));
    m_child_process->launch();
}

void QRLTask::stop()
{
    if (!m_child_process)
        return;
    qrl_log(QStringLiteral("stopping ") + qrl_object_text(this));
    // The child is kept until child_process_did_terminate releases it, unlike in kill, which drops
    // it at once.
    m_child_process->terminate();
}

void QRLTask::kill()
{
    if (!m_child_process)
        return;
    qrl_log(QStringLiteral("killing ") + qrl_object_text(this));
    if (QRLTaskManager *manager = task_manager())
        manager->remove(this);
    // Detached first so that the child's end is not reported back here; the manager entry is
    // therefore removed above.
    m_child_process->set_delegate(nullptr);
    m_child_process->kill();
    set_child_process(nullptr);
}

void QRLTask::restart()
{
    if (m_child_process)
        kill();
    start();
}

void QRLTask::child_process_did_launch(qint64 pid)
{
    Q_UNUSED(pid);
    if (QRLTaskManager *manager = task_manager())
        manager->add(this);
}

void QRLTask::child_process_did_write_to_stdout(const QString &text)
{
    qrl_log(text);
}

void QRLTask::child_process_did_write_to_stderr(const QString &text)
{
    qrl_log(text);
}

void QRLTask::child_process_did_terminate(int status)
{
    Q_UNUSED(status);
    if (QRLTaskManager *manager = task_manager())
        manager->remove(this);
    if (m_child_process)
        m_child_process->set_delegate(nullptr);
    // Destroys the child object from inside its own event: it touches nothing after this call.
    set_child_process(nullptr);
}
