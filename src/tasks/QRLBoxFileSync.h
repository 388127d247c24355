#pragma once

#include "QRLBoxServices.h"
#include "QRLFileSyncBackupStore.h"
#include "QRLFileSyncTask.h"
#include "QRLGitBridge.h"
#include "QRLObserver.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>

class QRLBox;
class QRLBoxRunRule;
Q_MOC_INCLUDE("QRLBox.h")

// A box's file sync configuration: the user's on/off choice (kept in the preference store under
// "user:<user id>:box:<box id>:file_sync_enabled"), and the box's QRLFileSyncTask (made when sync
// is first switched on for the box: a box never synced costs no task), monitoring by the box's
// run rule (QRLBoxRunRule: the flag on, the box running, the connection held), and
// not otherwise. Monitoring stops at once when the rule fails, and starts once it has held for a
// moment (a burst of box updates starts it once, for the state the burst ends in); a blip of the
// service leaves it monitoring, so a change made meanwhile is synced. A run in progress when
// monitoring goes off finishes by itself.
//
// The callbacks run on the thread that changed the observed value; the task serialises its own
// start against stop_monitoring.
class QRLBoxFileSync : public QRLBoxFileSyncService, public QRLObserver
{
    Q_OBJECT
    Q_PROPERTY(QRLBox *box READ box WRITE set_box NOTIFY box_changed)
    Q_PROPERTY(QRLFileSyncTask *file_sync_task READ file_sync_task NOTIFY file_sync_task_changed)
    Q_PROPERTY(QStringList ignores READ ignores WRITE set_ignores NOTIFY ignores_changed)
    Q_PROPERTY(bool sync_git READ sync_git WRITE set_sync_git NOTIFY sync_git_changed)
    Q_PROPERTY(QString git_summary READ git_summary NOTIFY git_summary_changed)
    // enabled: see QRLBoxService.

public:
    static constexpr std::chrono::milliseconds IGNORES_SETTLE{700};

    explicit QRLBoxFileSync(QRLBox *box,
                            const QRLFileSyncTask::Timing &timing = QRLFileSyncTask::Timing());
    ~QRLBoxFileSync() override;

    QRLBox *box() const { return m_box; }
    void set_box(QRLBox *box);
    // None until sync is first switched on for the box (or make_task is called).
    QRLFileSyncTask *file_sync_task() const { return m_file_sync_task.load(); }
    // The task, made now if there is none yet: for a caller that follows the task from before
    // sync is switched on (its first run). Main thread.
    QRLFileSyncTask *make_task();
    bool enabled() const override { return m_enabled; }
    void set_enabled(bool enabled) override;
    // The task's do_sync.
    void sync_now() override;
    QRLBoxFileSync *configuration() override { return this; }
    QRLFileSyncStatus status() const override;
    // The box's folder (QRLFileSyncFolders), sync on or off.
    QString local_path() const override { return m_local_path; }

    // The store key; empty (nothing read or written) without a box or a signed-in user.
    QString file_sync_enabled_key() const;

    // The patterns (as in .gitignore) the box's sync leaves alone: the stored list, or
    // QRLSyncIgnores::defaults() while none is stored. A change starts a run once changes have
    // paused for IGNORES_SETTLE.
    QStringList ignores() const;
    void set_ignores(const QStringList &patterns);
    // Whether the folder's git repositories are kept in step with the box's through git
    // (QRLGitBridge; on unless the user turns it off). .git folders are never synced as files
    // either way. Switching it on starts a run.
    bool sync_git() const;
    void set_sync_git(bool on);
    // What the git bridge last found and did (QRLGitBridge::summary).
    QString git_summary() const { return m_git_bridge.summary(); }
    QRLGitBridge *git_bridge() { return &m_git_bridge; }
    // What the runs deleted or overwrote on either side, kept for a while (QRLFileSyncBackups):
    // read again after each run that wrote something, cleaned up when monitoring starts and
    // daily.
    QRLFileSyncBackupStore *backups() const { return m_backups.get(); }
    // Reads both sides again (the pane, on showing); `then` once it has.
    void refresh_backups(std::function<void()> then = {});
    // Puts the entries back on their side; the run after it carries them to the other.
    void put_back(const QList<QRLFileSyncBackups::Entry> &entries,
                  std::function<void(const QRLFileSyncBackupStore::PutBack &)> then = {});

Q_SIGNALS:
    void box_changed();
    void file_sync_task_changed();
    void ignores_changed();
    void sync_git_changed();
    void git_summary_changed();

private:
    void load_data();
    // After a completed run: the git bridge carries what changed in the repositories.
    void bridge_git();
    // The ssh options of a command in the box (identity, host key, shared connection).
    QStringList box_ssh_options() const;
    std::optional<QRLFileSyncBackupStore::Box> backup_box() const;
    void run_did_finish(const QRLFileSyncRunResult &result);
    // Announces run_ended when the task's state leaves "syncing" (or the task stops).
    void task_state_did_change();

    QPointer<QRLBox> m_box;
    const QRLFileSyncTask::Timing m_timing;
    QString m_local_path;
    // Owned; set once, on the thread that switches sync on, and read from the threads that
    // change the run rule's inputs.
    std::atomic<QRLFileSyncTask *> m_file_sync_task{nullptr};
    QRLBoxRunRule *m_run_rule = nullptr; // child
    QRLGitBridge m_git_bridge;
    std::unique_ptr<QRLFileSyncBackupStore> m_backups;
    bool m_clean_up_due = true; // at the next run that synced
    QTimer m_clean_up_timer;
    // The pane stores the ignore list as it is typed: the run that acts on it starts once the
    // typing has paused, not once per keystroke.
    QTimer m_ignores_settled;
    bool m_enabled = false;
    std::atomic<int> m_task_state{int(QRLFileSyncTask::State::Idle)}; // as last seen
};
