#include "QRLBoxFileSync.h"

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLKeyValueStore.h"
#include "QRLPreferences.h"
#include "QRLUser.h"

QRLBoxFileSync::QRLBoxFileSync(QRLBox *box, const QRLFileSyncTask::Timing &timing)
{
    set_enabled(false);
    set_box(box);
    load_data();

    observe(this, QStringLiteral("enabled"), QRLObserveOptions{.initial = true},
            [this](const QVariant &value, const QRLChange &) {
                QRLPreferences::set_value(file_sync_enabled_key(), value.toBool());
                start_or_kill_file_sync_task();
            });
    if (m_box)
        observe(m_box, QStringLiteral("state"), QRLObserveOptions{.initial = true},
                [this](const QVariant &, const QRLChange &) { start_or_kill_file_sync_task(); });
    if (QRLAppInterface *app = QRLApp())
        m_app_object = app->app_object();
    if (m_app_object)
        observe(m_app_object, QStringLiteral("connected"),
                [this](const QVariant &, const QRLChange &) { start_or_kill_file_sync_task(); });

    m_file_sync_task = std::make_unique<QRLFileSyncTask>(this, timing);
    Q_EMIT file_sync_task_changed();
    start_or_kill_file_sync_task();
}

QRLBoxFileSync::~QRLBoxFileSync()
{
    // The task's end changes observed state; nothing may call back into this half-gone object.
    stop_observing_all();
    m_file_sync_task.reset();
}

void QRLBoxFileSync::set_box(QRLBox *box)
{
    m_box = box;
    Q_EMIT box_changed();
}

void QRLBoxFileSync::set_enabled(bool enabled)
{
    m_enabled = enabled;
    Q_EMIT enabled_changed();
}

void QRLBoxFileSync::sync_now()
{
    if (m_file_sync_task)
        m_file_sync_task->do_sync();
}

QString QRLBoxFileSync::file_sync_enabled_key() const
{
    const QRLAppInterface *app = QRLApp();
    const QRLUser *user = app ? app->current_user() : nullptr;
    if (!m_box || !user)
        return QString();
    return QRLPreferences::box_key(QRLPreferences::FileSyncEnabled, user->id(), m_box->id());
}

void QRLBoxFileSync::load_data()
{
    set_enabled(qrl_truthy(QRLPreferences::value(file_sync_enabled_key())));
}

void QRLBoxFileSync::start_or_kill_file_sync_task()
{
    if (!m_file_sync_task)
        return;
    const QRLAppInterface *app = QRLApp();
    const bool wanted =
        m_enabled && m_box && m_box->state() == QRLBox::STATE_RUNNING && app && app->connected();
    if (wanted)
        m_file_sync_task->start_monitoring();
    else
        m_file_sync_task->stop_monitoring();
}
