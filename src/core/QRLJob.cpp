/*
 * Carries one unit of work through repeated attempts. perform() only queues a closure; attempt(),
 * later on a pool thread, claims the job under the mutex, runs the task unlocked, then locks again
 * to record success or the caught exception. Success ends in on_complete(), which emits the shared
 * notification, while a failure leaves the job open to another perform(). Flags and last error are
 * shared between threads, so their accessors lock too.
 */
#include "QRLJob.h"

#include "QRLJobNotifications.h"
#include "QRLKernel.h"
#include "QRLLog.h"

#include <QMutexLocker>
#include <cxxabi.h>
#include <stdexcept>
#include <typeinfo>

namespace {

QString demangled(const char *name)
{
    int status = 0;
    char *text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // fromUtf8 copies the text, so the malloc'ed buffer can be freed before returning; if
    // demangling fails, the raw name is used.
    const QString result = QString::fromUtf8(status == 0 && text ? text : name);
    std::free(text);
    return result;
}

// The type of the exception being handled, for any thrown type.
QString current_exception_type()
{
    const std::type_info *type = abi::__cxa_current_exception_type();
    return type ? demangled(type->name()) : QStringLiteral("unknown");
}

} // namespace

QRLJob::QRLJob(std::optional<QString> name, std::function<void()> task)
    : m_name(std::move(name)), m_task(std::move(task))
{
    if (!m_task)
        throw std::invalid_argument("block is missing");
}

QRLJob::~QRLJob() = default;

bool QRLJob::perform()
{
    std::shared_ptr<QRLJob> self = weak_from_this().lock();
    if (!self)
        return false;
    // The closure owns a shared pointer, so the job survives being dropped from the manager's list
    // while the attempt is still queued.
    async([self]() { self->attempt(); });
    return true;
}

void QRLJob::attempt()
{
    {
        QMutexLocker lock(&m_mutex);
        // Test and claim share one lock: of two queued attempts that start together, only one sets
        // m_running and the other returns.
        if (m_cancelled || m_completed || m_running)
            return;
        m_running = true;
        m_failed = false;
    }

    // The task runs without any lock held. Nothing it throws may leave the pool thread.
    std::exception_ptr error;
    QString type, message;
    try {
        m_task();
    } catch (const std::exception &e) {
        error = std::current_exception();
        type = current_exception_type();
        message = QString::fromUtf8(e.what());
    } catch (...) {
        error = std::current_exception();
        type = current_exception_type();
        message = QStringLiteral("(no message)");
    }

    if (error) {
        // C++ exceptions carry no stack trace; the type and message are what there is to log.
        qrl_log(QStringLiteral("Error: ") + description() + QLatin1Char('[') +
                m_name.value_or(QString()) + QStringLiteral("] ") + type + QStringLiteral(": ") +
                message);
        QMutexLocker lock(&m_mutex);
        m_last_error = error;
        m_last_error_message = message;
        m_failed = true;
        m_running = false;
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        m_completed = true;
        m_running = false;
    }
    // Called unlocked, because a directly connected slot may query the job, and the mutex is not
    // recursive.
    on_complete();
}

bool QRLJob::cancel()
{
    QMutexLocker lock(&m_mutex);
    m_cancelled = true;
    return true;
}

bool QRLJob::cancelled() const
{
    QMutexLocker lock(&m_mutex);
    return m_cancelled;
}

bool QRLJob::running() const
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}

bool QRLJob::completed() const
{
    QMutexLocker lock(&m_mutex);
    return m_completed;
}

bool QRLJob::failed() const
{
    QMutexLocker lock(&m_mutex);
    return m_failed;
}

std::exception_ptr QRLJob::last_error() const
{
    QMutexLocker lock(&m_mutex);
    return m_last_error;
}

QString QRLJob::last_error_message() const
{
    QMutexLocker lock(&m_mutex);
    return m_last_error_message;
}

QString QRLJob::description() const
{
    return QStringLiteral("%1(0x%2)")
        .arg(demangled(typeid(*this).name()))
        .arg(quintptr(this), 0, 16);
}

void QRLJob::async(std::function<void()> fn)
{
    concurrent_queue(std::move(fn));
}

void QRLJob::on_complete()
{
    Q_EMIT QRLJobNotifications::instance()->job_completed(shared_from_this());
}
