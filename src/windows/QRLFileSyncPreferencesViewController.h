#pragma once

#include "QRLFileSyncTask.h"
#include "QRLViewController.h"

#include <QString>
#include <QTimer>
#include <memory>

namespace Ui {
class FileSyncPreferencesView;
}
class QRLBox;
class QRLBoxFileSync;
class QRLBoxSelector;
class QRLDesktop;
class QRLFileSyncBackupModel;
Q_MOC_INCLUDE("QRLBox.h")

// The File Synchronization pane: for a box chosen among the user's boxes, its file sync switch,
// the sync task's state, when it last synced, what the last run moved and the conflict copies
// it left, what the runs deleted or overwrote lately (kept on either side, with "Put Back"),
// with "Open Folder" and "Sync Now". It follows the box's configuration and task as
// they change. Main thread.
class QRLFileSyncPreferencesViewController : public QRLViewController
{
    Q_OBJECT
    // The chosen box, none while there is no box (also before the view is built).
    Q_PROPERTY(QRLBox *selected_box READ selected_box NOTIFY selected_box_changed)
    // Derived: file sync is on for the chosen box and the box runs.
    Q_PROPERTY(bool can_sync_now READ can_sync_now)

public:
    explicit QRLFileSyncPreferencesViewController(QObject *parent = nullptr);
    ~QRLFileSyncPreferencesViewController() override;

    // Where "Open Folder" goes (the app's desktop unless a test gives its own).
    QRLDesktop *desktop() const { return m_desktop; }
    void set_desktop(QRLDesktop *desktop);

    QRLBox *selected_box() const;
    // The chosen box's configuration and task, or none.
    QRLBoxFileSync *file_sync() const;
    QRLFileSyncTask *file_sync_task() const;
    bool can_sync_now() const;

    void did_click_open_folder_button();
    void did_click_sync_now_button();
    // While deletions wait for the user: delete them on the other side, or restore them.
    void did_click_go_ahead_button();
    void did_click_restore_button();
    // For the conflicts selected in the list, or all of them while none is.
    void did_click_keep_local_button();
    void did_click_keep_box_button();
    void did_click_keep_both_button();
    // The first sync of two sides that both hold files: which side wins where they differ.
    void did_click_use_local_button();
    void did_click_use_box_button();
    void did_click_merge_button();
    // The files selected in the list of what the runs deleted or overwrote return to their
    // paths (or beside them when taken), on both sides through the next run.
    void did_click_put_back_button();
    QRLFileSyncBackupModel *backup_model() const { return m_backup_model; }

    // The view's parts (each builds the view when it is not built yet).
    Ui::FileSyncPreferencesView *ui();
    QRLBoxSelector *box_selector();

Q_SIGNALS:
    void selected_box_changed();

protected:
    QWidget *load_view() override;

private:
    // The details follow the selected box's sync status.
    void follow_status();
    void update_page();
    void update_details();
    void update_git_note();
    void resolve_conflicts(QRLFileSyncTask::ConflictChoice choice);
    // The list follows the selected box's kept files, read again when the box is chosen.
    void follow_backups();
    void update_backups();

    std::unique_ptr<Ui::FileSyncPreferencesView> m_ui;
    QRLBoxSelector *m_selector = nullptr; // owned (child), made with the view
    QRLDesktop *m_desktop;
    // "Synced 2 minutes ago" ages: the line is written again now and then.
    QTimer m_age_timer;
    QMetaObject::Connection m_status_connection; // to the selected box's sync status
    QRLFileSyncBackupModel *m_backup_model = nullptr; // child
    QMetaObject::Connection m_put_back_connection;    // to the selected box's kept files
};
