/*
 * Reads, writes and deletes keychain entries by running QtKeychain jobs on one dedicated thread.
 * The blocking calls queue a job there and wait on a semaphore up to a time limit, while
 * read_async returns at once and has its result posted to the main thread. Both paths share
 * start_job, which builds the job, turns its outcome into a Result and passes that on. Once the
 * thread has stopped, calls answer with an error and no job is queued.
 */
#include "QRLKeychain.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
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
        // The object is never deleted, so it stays valid during static destruction; only its
        // thread is stopped, by the post routine.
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
        // Calls queued to this object run on the thread it belongs to, which is how work reaches
        // the keychain thread. It has no parent, as moveToThread requires.
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    }

    void stop()
    {
        // Ends the event loop, then blocks until the thread has left it, so a job step in progress
        // completes first.
        m_thread.quit();
        m_thread.wait();
    }

    QThread m_thread;
    QObject *m_context = nullptr;
};

using JobMaker = std::function<QKeychain::Job *()>;
using ReadBack = std::function<void(QKeychain::Job *, QRLKeychain::Result &)>;

QRLKeychain::Result unavailable()
{
    return QRLKeychain::Result{
        std::nullopt, QRLError{QRLKeychain::ERROR_DOMAIN, QRLKeychain::OtherError,
                               QCoreApplication::translate(
                                   "QRLKeychain", "The keychain is no longer available.")}};
}

// Starts the job on the keychain thread; `finished` runs there with the result.
void start_job(const JobMaker &make_job, const ReadBack &read_back,
               std::function<void(const QRLKeychain::Result &)> finished)
{
    // The functions are captured by value because the lambda runs later, when the caller's
    // arguments may be gone.
    QMetaObject::invokeMethod(
        KeychainThread::instance().context(),
        [make_job, read_back, finished]() {
            // Created inside the queued call and not by the caller, so that the job belongs to the
            // keychain thread.
            QKeychain::Job *job = make_job();
            job->setAutoDelete(true);
            // Where no secure store is available the job fails with an error; it does not fall
            // back to storing the secret in plain text.
            job->setInsecureFallback(false);
            // Connected before start, so the result cannot be missed.
            QObject::connect(
                job, &QKeychain::Job::finished, job, [read_back, finished](QKeychain::Job *done) {
                    QRLKeychain::Result result;
                    // QtKeychain's own error code is passed through as a number, and the data
                    // stays empty.
                    if (done->error() != QKeychain::NoError)
                        result.error = QRLError{QRLKeychain::ERROR_DOMAIN, int(done->error()),
                                                done->errorString()};
                    else
                        read_back(done, result);
                    finished(result);
                });
            job->start();
        },
        Qt::QueuedConnection);
}

// Shared by the waiting caller and the job's callback. After a timeout the caller has returned,
// but a late callback still has somewhere to write.
struct SharedResult
{
    QSemaphore done;
    QRLKeychain::Result result;
};

QRLKeychain::Result run_job(const JobMaker &make_job, const ReadBack &read_back)
{
    // On a stopped thread the queued call would never run, and the caller would wait out the full
    // time limit. Calling this from the keychain thread itself would block the very loop that must
    // run the job.
    if (!KeychainThread::instance().is_running())
        return unavailable();
    auto shared = std::make_shared<SharedResult>();
    start_job(make_job, read_back, [shared](const QRLKeychain::Result &result) {
        shared->result = result;
        shared->done.release();
    });
    // Giving up does not cancel the job: a write or delete reported as timed out may still take
    // effect later.
    if (!shared->done.tryAcquire(1, int(QRLKeychain::TIMEOUT.count()))) {
        return QRLKeychain::Result{
            std::nullopt, QRLError{QRLKeychain::ERROR_DOMAIN, QRLKeychain::TimedOut,
                                   QCoreApplication::translate(
                                       "QRLKeychain", "The keychain did not answer in time.")}};
    }
    // The semaphore is released only after the result is stored, so it is complete here.
    return shared->result;
}

JobMaker read_job(const QString &service, const QString &account)
{
    return [service, account]() {
        auto *job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        return job;
    };
}

void read_text(QKeychain::Job *job, QRLKeychain::Result &result)
{
    // The cast holds because this function is paired only with read_job.
    result.data = static_cast<QKeychain::ReadPasswordJob *>(job)->textData();
}

} // namespace

namespace QRLKeychain {

Result read(const QString &service, const QString &account)
{
    return run_job(read_job(service, account), read_text);
}

void read_async(const QString &service, const QString &account, QObject *context,
                std::function<void(const Result &)> done)
{
    // Handed to the application object, which outlives every job; `context` is checked there,
    // on the main thread, where it lives.
    QPointer<QObject> receiver(context);
    const auto deliver = [receiver, done](const Result &result) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [receiver, done, result] {
                if (receiver)
                    done(result);
            },
            Qt::QueuedConnection);
    };
    // This error is also posted and not delivered directly, so `done` never runs before read_async
    // returns.
    if (!KeychainThread::instance().is_running()) {
        deliver(unavailable());
        return;
    }
    start_job(read_job(service, account), read_text, deliver);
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
    // Any read failure ends the removal here, not just a missing item.
    if (existing.error)
        return Result{std::nullopt, existing.error};
    // A second job with its own time limit, so a removal can block for up to twice TIMEOUT.
    return run_job(
        [service, account]() {
            auto *job = new QKeychain::DeletePasswordJob(service);
            job->setKey(account);
            return job;
        },
        [](QKeychain::Job *, Result &) {});
}

} // namespace QRLKeychain
