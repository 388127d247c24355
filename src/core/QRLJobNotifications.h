#pragma once

#include <QObject>
#include <memory>

class QRLJob;

// The process-wide place where jobs announce their completion ("QRLJobCompletionNotification").
// job_completed is emitted on the pool thread that ran the task; connect with a context object to
// have the slot run on that object's thread (a queued call keeps the job alive through its
// shared pointer).
class QRLJobNotifications : public QObject
{
    Q_OBJECT

public:
    static QRLJobNotifications *instance();

Q_SIGNALS:
    void job_completed(std::shared_ptr<QRLJob> job);

private:
    QRLJobNotifications();
};
