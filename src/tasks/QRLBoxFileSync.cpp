/*
 * Ties a box's sync switch, its run rule and its sync task together. Switching sync on stores the
 * choice and makes the task; the run rule then starts and stops the task's monitoring, and the
 * task's signals drive what follows a run: the git bridge, the backup store and run_ended. The
 * ignore list and the git switch are read from the preference store on each call, under a key that
 * needs both a box and a signed-in user. The task pointer and the last seen state are atomic, as
 * state changes can arrive on the thread that ends a run.
 */
#include "QRLBoxFileSync.h"

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxConnection.h"
#include "QRLBoxRunRule.h"
#include "QRLBoxSSH.h"
#include "QRLFileSyncCommand.h"
#include "QRLFileSyncFolders.h"
#include "QRLKeyValueStore.h"
#include "QRLManagedSSHConfig.h"
#include "QRLPreferences.h"
#include "QRLSyncIgnores.h"
#include "QRLUser.h"

#include <QFileInfo>

QRLBoxFileSync::QRLBoxFileSync(QRLBox *box, const QRLFileSyncTask::Timing &timing)
    : m_timing(timing)
{
    set_enabled(false);
    set_box(box);
    // The box's folder is chosen (and recorded) now, as every box gets its own whether or not
    // it is ever synced.
    m_local_path = QRLFileSyncFolders::local_path_of(box);
    // Loaded before the flag is observed below, so that the observer's initial call sees the
    // stored choice and not the false set above.
    load_data();

    m_ignores_settled.setSingleShot(true);
    m_ignores_settled.setInterval(IGNORES_SETTLE);
    connect(&m_ignores_settled, &QTimer::timeout, this, &QRLBoxFileSync::sync_now);
    connect(&m_git_bridge, &QRLGitBridge::summary_changed, this,
            &QRLBoxFileSync::git_summary_changed);
    // The last part of the box's folder names its backup root: a folder ending in "/devbox" gives
    // local_root("devbox"). m_local_path must therefore be set by now.
    m_backups = std::make_unique<QRLFileSyncBackupStore>(
        QRLFileSyncBackups::local_root(QFileInfo(m_local_path).fileName()), m_local_path);
    connect(m_backups.get(), &QRLFileSyncBackupStore::put_back_done, this,
            &QRLBoxFileSync::sync_now);
    // The timer only marks a clean-up as due; run_did_finish does it after the next run that
    // synced.
    m_clean_up_timer.setInterval(QRLFileSyncBackupStore::CLEAN_UP_INTERVAL);
    connect(&m_clean_up_timer, &QTimer::timeout, this, [this] { m_clean_up_due = true; });
    m_clean_up_timer.start();
    m_backups->clean_up(std::nullopt); // this computer's side, whether sync is on or not
    observe(this, QStringLiteral("enabled"), QRLObserveOptions{.initial = true},
            [this](const QVariant &value, const QRLChange &) {
                QRLPreferences::set_value(file_sync_enabled_key(), value.toBool(), false);
                // A box gets its task when sync is first switched on; it keeps it when sync goes
                // off (a run in progress finishes, and what the runs found stays shown).
                if (value.toBool())
                    make_task();
                Q_EMIT status_changed(); // the switch shows in it (the box's state and the
                                         // connection through the task's state)
            });
    m_run_rule = new QRLBoxRunRule(
        this, box,
        [this] {
            // Never a second start without a stop between.
            if (m_file_sync_task && file_sync_task()->state() == QRLFileSyncTask::State::Idle)
                file_sync_task()->start_monitoring();
        },
        [this] {
            if (m_file_sync_task)
                file_sync_task()->stop_monitoring();
        },
        this);
    // The rule's own observers report later changes only, so it is evaluated once here for the
    // state the box is already in.
    m_run_rule->changed();
}

QRLFileSyncTask *QRLBoxFileSync::make_task()
{
    if (QRLFileSyncTask *task = file_sync_task())
        return task;
    auto *task = new QRLFileSyncTask(this, m_timing);
    connect(task, &QRLFileSyncTask::status_changed, this, &QRLBoxFileSyncService::status_changed,
            Qt::DirectConnection);
    // Directly: the state changes on the thread that ends a run.
    connect(task, &QRLFileSyncTask::state_changed, this, &QRLBoxFileSync::task_state_did_change,
            Qt::DirectConnection);
    // These two use Qt's automatic connection: a signal emitted on another thread is delivered on
    // this object's thread, where the slots use members that have no lock.
    connect(task, &QRLFileSyncTask::last_synced_at_changed, this, &QRLBoxFileSync::bridge_git);
    connect(task, &QRLFileSyncTask::run_finished, this, &QRLBoxFileSync::run_did_finish);
    // Stored once the signals are connected, so whoever reads the pointer finds a task that is
    // fully wired.
    m_file_sync_task = task;
    Q_EMIT file_sync_task_changed();
    return task;
}

QRLBoxFileSync::~QRLBoxFileSync()
{
    // The task's end changes observed state; nothing may call back into this half-gone object.
    stop_observing_all();
    // Emptied before the task is deleted, so the callbacks that test the pointer find no task
    // rather than one being destroyed.
    QRLFileSyncTask *task = m_file_sync_task.exchange(nullptr);
    if (task)
        disconnect(task, nullptr, this, nullptr);
    // Deleted here and not left to QObject, which deletes children only after this class's
    // members, used by the rule's callbacks, are gone.
    delete m_run_rule;
    m_run_rule = nullptr;
    delete task;
}

void QRLBoxFileSync::set_box(QRLBox *box)
{
    m_box = box;
    Q_EMIT box_changed();
}

// Sets the flag and signals, no more: the preference is written, and the task made, by the
// constructor's observer of "enabled".
void QRLBoxFileSync::set_enabled(bool enabled)
{
    m_enabled = enabled;
    Q_EMIT enabled_changed();
}

void QRLBoxFileSync::task_state_did_change()
{
    using State = QRLFileSyncTask::State;
    if (!m_file_sync_task)
        return;
    const State now = file_sync_task()->state();
    // Old and new state are swapped in one step, so one transition is not seen as two: after
    // Syncing to Monitoring is announced, a second call that still reads Monitoring returns below.
    const State before = State(m_task_state.exchange(int(now)));
    if (now == before)
        return;
    if (before == State::Idle)
        m_clean_up_due = true; // monitoring starts: at its first run that synced
    // Going idle is announced from whatever state came before, so a stop while merely monitoring
    // also gives a Failed end.
    if (now == State::Idle) {
        Q_EMIT run_ended({QRLSyncRunEnd::Failed, tr("File sync stopped.")});
        return;
    }
    // Otherwise only leaving Syncing ends a run; going from Waiting to Monitoring, say, announces
    // nothing.
    if (before != State::Syncing)
        return;
    switch (now) {
    case State::Monitoring:
        Q_EMIT run_ended({QRLSyncRunEnd::Synced, QString()});
        break;
    case State::Error:
        Q_EMIT run_ended(
            {QRLSyncRunEnd::Failed, file_sync_task()->last_error_message().toString()});
        break;
    case State::Waiting:
        Q_EMIT run_ended({QRLSyncRunEnd::Waiting, file_sync_task()->waiting_reason()});
        break;
    case State::Idle:
    case State::Syncing:
        break;
    }
}

void QRLBoxFileSync::sync_now()
{
    if (m_file_sync_task)
        file_sync_task()->sync_now();
}

QString QRLBoxFileSync::file_sync_enabled_key() const
{
    const QRLAppInterface *app = qrl_app();
    const QRLUser *user = app ? app->current_user() : nullptr;
    if (!m_box || !user)
        return QString();
    return QRLPreferences::box_key(QRLPreferences::FileSyncEnabled, user->id(), m_box->id());
}

QStringList QRLBoxFileSync::ignores() const
{
    const QRLAppInterface *app = qrl_app();
    const QRLUser *user = app ? app->current_user() : nullptr;
    const QVariant stored = m_box && user
                                ? QRLPreferences::value(QRLPreferences::box_key(
                                      QRLPreferences::FileSyncIgnores, user->id(), m_box->id()))
                                : QVariant();
    // The test is for a stored value, not for a filled list: a list the user emptied stays empty,
    // and the defaults do not come back.
    return stored.isValid() ? stored.toStringList() : QRLSyncIgnores::defaults();
}

void QRLBoxFileSync::set_ignores(const QStringList &patterns)
{
    const QRLAppInterface *app = qrl_app();
    const QRLUser *user = app ? app->current_user() : nullptr;
    // Compared with the list in effect, so setting the defaults while none is stored writes
    // nothing and starts no run.
    if (!m_box || !user || patterns == ignores())
        return;
    QRLPreferences::set_value(
        QRLPreferences::box_key(QRLPreferences::FileSyncIgnores, user->id(), m_box->id()),
        patterns);
    Q_EMIT ignores_changed();
    // What is ignored now, or no longer, is synced soon rather than at the next timer.
    m_ignores_settled.start();
}

bool QRLBoxFileSync::sync_git() const
{
    const QRLAppInterface *app = qrl_app();
    const QRLUser *user = app ? app->current_user() : nullptr;
    if (!m_box || !user)
        return false;
    const QVariant stored = QRLPreferences::value(
        QRLPreferences::box_key(QRLPreferences::FileSyncGit, user->id(), m_box->id()));
    // Nothing stored counts as on, but only with a box and a user; without them the answer above
    // is false.
    return !stored.isValid() || qrl_truthy(stored);
}

void QRLBoxFileSync::set_sync_git(bool on)
{
    const QRLAppInterface *app = qrl_app();
    const QRLUser *user = app ? app->current_user() : nullptr;
    if (!m_box || !user || on == sync_git())
        return;
    // Stored before the run is asked for, as bridge_git reads the preference again once that run
    // has synced.
    QRLPreferences::set_value(
        QRLPreferences::box_key(QRLPreferences::FileSyncGit, user->id(), m_box->id()), on);
    Q_EMIT sync_git_changed();
    if (on)
        sync_now(); // the bridge runs after it
    else
        m_git_bridge.reset();
}

void QRLBoxFileSync::load_data()
{
    set_enabled(qrl_truthy(QRLPreferences::value(file_sync_enabled_key())));
}

QRLFileSyncStatus QRLBoxFileSync::status() const
{
    // The task's status takes over as soon as there is a task; until then only the switch is
    // filled in.
    if (m_file_sync_task)
        return file_sync_task()->status();
    QRLFileSyncStatus status;
    status.enabled = m_enabled;
    return status;
}

void QRLBoxFileSync::bridge_git()
{
    if (!m_box || !m_file_sync_task || !sync_git() || !QRLBoxSSH::is_usable_host(m_box->host()))
        return;
    QRLGitBridge::Box target;
    target.local_root = file_sync_task()->local_path();
    target.host = QRLBoxSSH::sanitize(m_box->host());
    // Going through a number keeps other text out of the ssh arguments: "2222" stays "2222", and a
    // port that is no number becomes "0".
    target.port = QString::number(m_box->port().toLongLong());
    target.login = QRLBoxSSH::login(m_box->host());
    target.ssh_options = box_ssh_options();
    const QRLAppInterface *app = qrl_app();
    const QRLManagedSSHConfig *ssh_config = app ? app->ssh_config() : nullptr;
    if (ssh_config && ssh_config->enabled())
        target.alias = ssh_config->alias_for(m_box->id());
    // The built-in patterns, not ignores(): the user's edits to the list do not change what the
    // bridge skips.
    target.skipped = QRLFileSyncCommand::ALWAYS_IGNORED + QRLSyncIgnores::defaults();
    m_git_bridge.request(target);
}

// Needs a task, whose connection is dereferenced here; both callers check for one first. The
// identity options are given even when a master is shared, as a client that finds no master logs
// in by itself. With accept-new, ssh records the key of an unknown host but refuses a changed one.
QStringList QRLBoxFileSync::box_ssh_options() const
{
    return QStringList{QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
                       QStringLiteral("-o"), QStringLiteral("PreferredAuthentications=publickey")}
           << QRLBoxSSH::liveness_options() << QRLBoxSSH::identity_options()
           << file_sync_task()->connection()->client_options();
}

std::optional<QRLFileSyncBackupStore::Box> QRLBoxFileSync::backup_box() const
{
    // The box's side is read while its sync is on (the box runs and was reached).
    if (!m_box || !file_sync_task() || !QRLBoxSSH::is_usable_host(m_box->host()) ||
        file_sync_task()->state() == QRLFileSyncTask::State::Idle)
        return std::nullopt;
    QRLFileSyncBackupStore::Box box;
    // BatchMode makes ssh fail instead of waiting for a prompt nobody sees. The login comes last,
    // since ssh takes what follows it as the remote command.
    box.ssh_arguments =
        QStringList{QStringLiteral("-T"), QStringLiteral("-o"), QStringLiteral("BatchMode=yes")}
        << box_ssh_options() << QStringLiteral("-p") << QString::number(m_box->port().toLongLong())
        << QRLBoxSSH::login(m_box->host());
    box.timeout = m_timing.box_command_timeout;
    return box;
}

void QRLBoxFileSync::refresh_backups(std::function<void()> then)
{
    m_backups->refresh(backup_box(), std::move(then));
}

void QRLBoxFileSync::put_back(const QList<QRLFileSyncBackups::Entry> &entries,
                              std::function<void(const QRLFileSyncBackupStore::PutBack &)> then)
{
    m_backups->put_back(entries, backup_box(), std::move(then));
}

void QRLBoxFileSync::run_did_finish(const QRLFileSyncRunResult &result)
{
    // Only a run that wrote something can have kept something.
    const bool wrote = result.items_transferred > 0 || result.run.kind == QRLFileSyncRun::Delete;
    // A due clean-up takes the place of take_run. With one due, a synced run that moved 3 items
    // only cleans up; the next such run, if it has a backup_run, is taken. A run that did not sync
    // leaves the clean-up due, yet what it wrote is still taken.
    if (result.outcome.synced && m_clean_up_due) {
        m_clean_up_due = false;
        m_backups->clean_up(backup_box());
    } else if (wrote && !result.backup_run.isEmpty()) {
        m_backups->take_run(result.backup_run, backup_box());
    }
}
