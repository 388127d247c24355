#include "QRLKeychain.h"

#include <QCoreApplication>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <memory>
#include <qt6keychain/keychain.h>

namespace {

// The keychain thread: created on first use, stopped when the application object goes away.
// QtKeychain runs its jobs one after the other through an executor that lives on the thread of
// the first job, so every job of the process must start on this same thread.
class KeychainThread
{
public:
    static KeychainThread &instance()
    {
        static KeychainThread *thread = [] {
            auto *created = new KeychainThread;
            qAddPostRoutine([] { KeychainThread::instance().stop(); });
            return created;
        }();
        return *thread;
    }

    QObject *context() const { return m_context; }
    bool is_running() const { return m_thread.isRunning(); }

private:
    KeychainThread()
    {
        m_thread.setObjectName(QStringLiteral("keychain"));
        m_thread.start();
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    }

    void stop()
    {
        m_thread.quit();
        m_thread.wait();
    }

    QThread m_thread;
    QObject *m_context = nullptr;
};

struct SharedResult
{
    QSemaphore done;
    QRLKeychain::Result result;
};

QRLKeychain::Result
run_job(const std::function<QKeychain::Job *()> &make_job,
        const std::function<void(QKeychain::Job *, QRLKeychain::Result &)> &read_back)
{
    if (!KeychainThread::instance().is_running())
        return QRLKeychain::Result{
            std::nullopt, QRLError{QRLKeychain::ERROR_DOMAIN, QRLKeychain::OtherError,
                                   QStringLiteral("The keychain is no longer available.")}};
    auto shared = std::make_shared<SharedResult>();
    QMetaObject::invokeMethod(
        KeychainThread::instance().context(),
        [shared, make_job, read_back]() {
            QKeychain::Job *job = make_job();
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, job,
                             [shared, read_back](QKeychain::Job *finished) {
                                 if (finished->error() != QKeychain::NoError)
                                     shared->result.error =
                                         QRLError{QRLKeychain::ERROR_DOMAIN, int(finished->error()),
                                                  finished->errorString()};
                                 else
                                     read_back(finished, shared->result);
                                 shared->done.release();
                             });
            job->start();
        },
        Qt::QueuedConnection);
    if (!shared->done.tryAcquire(1, QRLKeychain::TIMEOUT_MS)) {
        return QRLKeychain::Result{
            std::nullopt, QRLError{QRLKeychain::ERROR_DOMAIN, QRLKeychain::TimedOut,
                                   QStringLiteral("The keychain did not answer in time.")}};
    }
    return shared->result;
}

} // namespace

namespace QRLKeychain {

Result read(const QString &service, const QString &account)
{
    return run_job(
        [service, account]() {
            auto *job = new QKeychain::ReadPasswordJob(service);
            job->setKey(account);
            return job;
        },
        [](QKeychain::Job *job, Result &result) {
            result.data = static_cast<QKeychain::ReadPasswordJob *>(job)->textData();
        });
}

Result write(const QString &service, const QString &account, const QString &secret)
{
    return run_job(
        [service, account, secret]() {
            auto *job = new QKeychain::WritePasswordJob(service);
            job->setKey(account);
            job->setTextData(secret);
            return job;
        },
        [](QKeychain::Job *, Result &) {});
}

Result remove(const QString &service, const QString &account)
{
    // The Secret Service deletes a missing item without complaint; look first, so that a missing
    // item is reported as such.
    Result existing = read(service, account);
    if (existing.error)
        return Result{std::nullopt, existing.error};
    return run_job(
        [service, account]() {
            auto *job = new QKeychain::DeletePasswordJob(service);
            job->setKey(account);
            return job;
        },
        [](QKeychain::Job *, Result &) {});
}

} // namespace QRLKeychain
