/*
 * Runs the file synchronization pane: it shows the selected box's sync state and turns clicks into
 * calls on that box's configuration and sync task. The box selector drives everything; when its
 * choice changes, the status and backup connections move to the new box before the page is
 * refilled. After that, status signals and a timer repeat update_details, which rewrites the
 * details from current values. Box, configuration and task are looked up again on each use and may
 * be null, so handlers check them first. The widgets exist only once load_view has run.
 */
#include "QRLFileSyncPreferencesViewController.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLBox.h"
#include "QRLBoxFileSync.h"
#include "QRLBoxSelector.h"
#include "QRLDesktop.h"
#include "QRLFileSyncBackupModel.h"
#include "QRLFileSyncBackupStore.h"
#include "QRLFileSyncTask.h"
#include "QRLLog.h"
#include "ui_FileSyncPreferencesView.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QUrl>
#include <chrono>

namespace {

// The lambda initialises a function-local static, so the dependency of can_sync_now on the two key
// paths is declared once, however many controllers are created.
void declare_dependent_properties()
{
    static const bool declared = [] {
        dependent_property(&QRLFileSyncPreferencesViewController::staticMetaObject, "can_sync_now",
                           {QStringLiteral("selected_box.file_sync.enabled"),
                            QStringLiteral("selected_box.can_run_tasks")});
        return true;
    }();
    Q_UNUSED(declared);
}

// The "synced ago" text grows old without any status change, so the details are also rewritten
// every 30 seconds.
constexpr std::chrono::milliseconds AGE_REFRESH{30000};

} // namespace

QRLFileSyncPreferencesViewController::QRLFileSyncPreferencesViewController(QObject *parent)
    : QRLViewController(parent), m_desktop(QRLDesktop::standard())
{
    // Done in the constructor so that the dependency is in place before load_view binds the Sync
    // Now button to can_sync_now.
    declare_dependent_properties();
    set_title(tr("File Synchronization"));
    m_age_timer.setInterval(AGE_REFRESH);
    connect(&m_age_timer, &QTimer::timeout, this,
            &QRLFileSyncPreferencesViewController::update_details);
}

QRLFileSyncPreferencesViewController::~QRLFileSyncPreferencesViewController() = default;

// The desktop is borrowed, not owned, and must outlive its use here. Passing null returns to the
// standard one, so m_desktop is never null.
void QRLFileSyncPreferencesViewController::set_desktop(QRLDesktop *desktop)
{
    m_desktop = desktop ? desktop : QRLDesktop::standard();
}

Ui::FileSyncPreferencesView *QRLFileSyncPreferencesViewController::ui()
{
    // m_ui is filled by load_view, so the view is requested first.
    view();
    return m_ui.get();
}

QRLBoxSelector *QRLFileSyncPreferencesViewController::box_selector()
{
    view();
    return m_selector;
}

QRLBox *QRLFileSyncPreferencesViewController::selected_box() const
{
    // There is no selector before load_view, so asking early gives null instead of loading the
    // view.
    return m_selector ? m_selector->selected_box() : nullptr;
}

QRLBoxFileSync *QRLFileSyncPreferencesViewController::file_sync() const
{
    const QRLBox *box = selected_box();
    return box ? qrl_configuration(box->file_sync()) : nullptr;
}

QRLFileSyncTask *QRLFileSyncPreferencesViewController::file_sync_task() const
{
    // Null with no box selected, and also while the box's configuration has no task.
    const QRLBoxFileSync *sync = file_sync();
    return sync ? sync->file_sync_task() : nullptr;
}

void QRLFileSyncPreferencesViewController::follow_status()
{
    // The old connection goes first; otherwise a box chosen earlier would keep redrawing the page.
    // With no box selected, nothing is followed.
    disconnect(m_status_connection);
    const QRLBox *box = selected_box();
    if (QRLBoxFileSyncService *sync = box ? box->file_sync() : nullptr)
        m_status_connection = connect(sync, &QRLBoxFileSyncService::status_changed, this,
                                      &QRLFileSyncPreferencesViewController::update_details);
}

bool QRLFileSyncPreferencesViewController::can_sync_now() const
{
    const QRLBoxFileSync *sync = file_sync();
    // A configuration was reached through the selected box, so selected_box() cannot be null once
    // `sync` is set.
    return sync && sync->enabled() && selected_box()->can_run_tasks();
}

QWidget *QRLFileSyncPreferencesViewController::load_view()
{
    auto *view = new QWidget;
    // Set before any signal is connected, because the handlers and update methods below reach the
    // widgets through m_ui.
    m_ui = std::make_unique<Ui::FileSyncPreferencesView>();
    m_ui->setupUi(view);
    Ui::FileSyncPreferencesView *ui = m_ui.get();

    m_backup_model = new QRLFileSyncBackupModel(this);
    // setModel gives the table a new selection model, so it must come before the selectionChanged
    // connection below.
    ui->backupsTableView->setModel(m_backup_model);
    ui->backupsTableView->verticalHeader()->hide();
    ui->backupsTableView->horizontalHeader()->setSectionResizeMode(
        QRLFileSyncBackupModel::PathColumn, QHeaderView::Stretch);
    // A model reset clears the selection without emitting selectionChanged, so both signals are
    // needed to keep the Put Back button right.
    connect(m_backup_model, &QAbstractItemModel::modelReset, this,
            &QRLFileSyncPreferencesViewController::update_backups);
    connect(ui->backupsTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &QRLFileSyncPreferencesViewController::update_backups);
    connect(ui->putBackButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_put_back_button);

    // The selector fills the combo box in its constructor, before its signals are connected here.
    // The first box is therefore picked up by the direct follow_status, update_page and
    // follow_backups calls further down.
    m_selector = new QRLBoxSelector(ui->boxComboBox, this);
    // The connections move to the new box first, then the page is filled, and listeners of this
    // controller's own signal hear of the change last.
    connect(m_selector, &QRLBoxSelector::selected_box_changed, this, [this] {
        follow_status();
        follow_backups();
        update_page();
        Q_EMIT selected_box_changed();
    });
    connect(m_selector, &QRLBoxSelector::count_changed, this,
            &QRLFileSyncPreferencesViewController::update_page);

    QRLBinding::service_switch(ui->enabledCheckBox, this, QStringLiteral("selected_box.file_sync"));
    // The state line and the details are written whole whenever the selected box's sync status
    // changes (the folder appears with the first run).
    follow_status();

    // The list is stored as it is typed; the next run takes it.
    connect(ui->ignoresTextEdit, &QPlainTextEdit::textChanged, this, [this] {
        // Blank lines are dropped: "*.o", an empty line and "build" are stored as two patterns.
        // This also runs when update_page fills the text, and then it stores the selected box's
        // own list back to that box.
        if (QRLBoxFileSync *sync = file_sync())
            sync->set_ignores(
                m_ui->ignoresTextEdit->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    });

    // Switched on, a run starts and the git bridge follows it.
    connect(ui->syncGitCheckBox, &QAbstractButton::toggled, this, [this](bool on) {
        // Also reached when update_page sets the check box for another box; the value written is
        // then the one just read from it.
        if (QRLBoxFileSync *sync = file_sync())
            sync->set_sync_git(on);
        update_git_note();
    });

    // The binding follows can_sync_now, so no update method here sets this button's state.
    QRLBinding::enabled(ui->syncNowButton, this, QStringLiteral("can_sync_now"));
    connect(ui->syncNowButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_sync_now_button);
    connect(ui->openFolderButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_open_folder_button);
    connect(ui->goAheadButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_go_ahead_button);
    connect(ui->restoreButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_restore_button);
    connect(ui->useLocalButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_use_local_button);
    connect(ui->useBoxButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_use_box_button);
    connect(ui->mergeButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_merge_button);
    connect(ui->keepLocalButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_keep_local_button);
    connect(ui->keepBoxButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_keep_box_button);
    connect(ui->keepBothButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_keep_both_button);

    // The label serves as the widget the binding is attached to; signing in or out refreshes the
    // whole page, not just its text.
    if (QRLAPI *api = qrl_app() ? qrl_app()->api() : nullptr) {
        QRLBinding::bind(ui->emptyLabel, api, QStringLiteral("signed_in"),
                         [this](const QVariant &) { update_page(); });
    }
    update_page();
    follow_backups();
    // Started last, when the widgets the timer's handler writes to are in place.
    m_age_timer.start();
    return view;
}

void QRLFileSyncPreferencesViewController::follow_backups()
{
    QRLBoxFileSync *sync = file_sync();
    // The result text and its connection belong to the box shown before, so both are cleared even
    // when there is no box now.
    disconnect(m_put_back_connection);
    m_ui->putBackLabel->clear();
    // A different store resets the model, and the reset runs update_backups. Without a box the
    // model gets no store and becomes empty.
    m_backup_model->set_store(sync ? sync->backups() : nullptr);
    if (!sync)
        return;
    m_put_back_connection = connect(
        sync->backups(), &QRLFileSyncBackupStore::put_back_done, this,
        [this](const QRLFileSyncBackupStore::PutBack &result) {
            // One request can succeed in part, so both sentences may appear: with a.txt restored
            // and b.txt failed, the label names the first as put back and the second as not.
            QStringList said;
            if (!result.restored.isEmpty())
                said << tr("Put back: %1; the next sync takes them to the other side.")
                            .arg(result.restored.join(QStringLiteral(", ")));
            if (!result.failed.isEmpty())
                said << tr("Not put back: %1").arg(result.failed.join(QStringLiteral("; ")));
            m_ui->putBackLabel->setText(said.join(QLatin1Char(' ')));
            // The button was disabled on the click; this works out its state again from the
            // selection and the store's busy flag.
            update_backups();
        });
    // Requested last, when the model already follows the store and can take up the entries it
    // announces.
    sync->refresh_backups();
}

void QRLFileSyncPreferencesViewController::update_backups()
{
    if (!m_ui)
        return;
    const int kept = m_backup_model->rowCount();
    const QRLBoxFileSync *sync = file_sync();
    const QString box_error = sync ? sync->backups()->box_error() : QString();
    // The age limit is cut to whole hours and divided by 24 as integers, so a limit of 60 hours
    // would read as 2 days.
    QString text =
        kept == 0
            ? tr("Nothing deleted or replaced by the sync lately.")
            : tr("Deleted or replaced by the sync lately (kept for %1 days, up to %2 per "
                 "side): select files and Put Back.")
                  .arg(std::chrono::duration_cast<std::chrono::hours>(QRLFileSyncBackups::MAX_AGE)
                           .count() /
                       24)
                  .arg(QLocale().formattedDataSize(QRLFileSyncBackups::MAX_BYTES));
    // Added to the text rather than replacing it, since entries can still be listed when the box's
    // side could not be read.
    if (!box_error.isEmpty())
        text += QLatin1Char(' ') + tr("The box's side could not be read: %1").arg(box_error);
    m_ui->backupsLabel->setText(text);
    m_ui->backupsTableView->setVisible(kept > 0);
    m_ui->putBackButton->setVisible(kept > 0);
    // Putting back needs a selection, a configuration and a store that is not already busy.
    m_ui->putBackButton->setEnabled(m_ui->backupsTableView->selectionModel()->hasSelection() &&
                                    sync && !sync->backups()->busy());
}

void QRLFileSyncPreferencesViewController::did_click_put_back_button()
{
    QRLBoxFileSync *sync = file_sync();
    if (!sync || !m_ui)
        return;
    QList<QRLFileSyncBackups::Entry> chosen;
    const QList<QRLFileSyncBackups::Entry> entries = m_backup_model->entries();
    // The table shows the model directly, without a sorting proxy, so a view row is also the
    // position in `entries`. The range check skips a row the list does not have.
    for (const QModelIndex &row : m_ui->backupsTableView->selectionModel()->selectedRows()) {
        if (row.row() < entries.size())
            chosen << entries.at(row.row());
    }
    if (chosen.isEmpty())
        return;
    qrl_log(QStringLiteral("filesync: putting back %1 kept files").arg(chosen.size()));
    sync->put_back(chosen);
    // Disabled at once so that a second click cannot repeat the request; put_back_done leads to
    // update_backups, which decides again.
    m_ui->putBackButton->setEnabled(false);
}

void QRLFileSyncPreferencesViewController::update_page()
{
    if (!m_ui || !m_selector)
        return;
    const QRLAPI *api = qrl_app() ? qrl_app()->api() : nullptr;
    // The text is set even while the box page is showing, so it is right as soon as the last box
    // goes away.
    m_ui->emptyLabel->setText(
        api && api->signed_in()
            ? tr("You have no boxes yet. Once you have one, a folder on this "
                 "computer can be kept in sync with its workspace here.")
            : tr("Sign in to Quarlo to keep folders on this computer in sync with "
                 "your boxes."));
    // The summary connection made here is kept after another box is selected. Qt::UniqueConnection
    // stops repeated calls from adding duplicates, and it needs a member function as the slot, not
    // a lambda.
    if (const QRLBoxFileSync *sync = file_sync()) {
        const QString text = sync->ignores().join(QLatin1Char('\n'));
        // Setting equal text would still move the cursor and clear the undo history, so it is set
        // only when it differs.
        if (m_ui->ignoresTextEdit->toPlainText() != text)
            m_ui->ignoresTextEdit->setPlainText(text);
        m_ui->syncGitCheckBox->setChecked(sync->sync_git());
        // update_git_note reads the selected box's summary, whichever box announced one.
        connect(sync, &QRLBoxFileSync::git_summary_changed, this,
                &QRLFileSyncPreferencesViewController::update_git_note, Qt::UniqueConnection);
    }
    // Called directly because setChecked emits toggled only when the state changes; two boxes with
    // the same setting can still have different summaries.
    update_git_note();
    m_ui->pagesStackedWidget->setCurrentWidget(m_selector->count() > 0 ? m_ui->boxPage
                                                                       : m_ui->emptyPage);
    update_details();
}

// Safe to repeat at any time: it reads everything anew and touches the two lists only when their
// contents differ. Status changes, the timer, update_page and resolve_conflicts all call it.
void QRLFileSyncPreferencesViewController::update_details()
{
    if (!m_ui)
        return;
    Ui::FileSyncPreferencesView *ui = m_ui.get();
    const QRLBox *box = selected_box();
    const QRLBoxFileSyncService *service = box ? box->file_sync() : nullptr;
    // Without a service a default status is used, so the code below can read its fields without
    // further checks.
    const QRLFileSyncStatus status = service ? service->status() : QRLFileSyncStatus();
    QRLBinding::show_state(ui->stateLabel, ui->stateImageLabel,
                           service ? status.description() : QString(),
                           service ? status.image() : QString());
    // A box that never synced has no task yet: it shows as one that has not run.
    const QRLBoxFileSync *sync = file_sync();
    const QRLFileSyncTask *task = file_sync_task();
    const QString folder = sync ? sync->local_path() : QString();
    ui->folderLabel->setText(
        folder.isEmpty() ? QString() : tr("Folder: %1").arg(QDir::toNativeSeparators(folder)));
    ui->lastSyncLabel->setText(sync ? QRLFileSyncStatus::synced_ago_text(
                                          status.last_synced_at, QDateTime::currentDateTime())
                                    : QString());
    const QString unwatched = status.box_unwatched_reason;
    // Hidden when the box is not watched and no reason is given, because the sentence about the
    // interval ends with that reason.
    ui->boxWatchLabel->setVisible(task && (status.box_watched || !unwatched.isEmpty()));
    ui->boxWatchLabel->setText(
        status.box_watched ? tr("Changes made in the box arrive within seconds.")
                           : tr("Changes made in the box arrive every %1 minutes and on Sync Now: "
                                "%2.")
                                 .arg(task ? task->sync_interval_minutes() : 0)
                                 .arg(unwatched));
    // An invalid time means no sync has finished yet, so no item count is shown.
    const bool synced = sync && status.last_synced_at.isValid();
    ui->itemsLabel->setVisible(synced);
    if (synced) {
        const int items = status.last_items_transferred;
        ui->itemsLabel->setText(items == 1 ? tr("The last sync moved 1 item.")
                                           : tr("The last sync moved %1 items.").arg(items));
    }

    const QStringList copies = task ? task->conflict_copies() : QStringList();
    ui->conflictsLabel->setVisible(sync != nullptr);
    ui->conflictsLabel->setText(
        copies.isEmpty() ? tr("No conflict copies.")
                         : tr("Conflict copies: %1. Where a file changed on both sides, the box's "
                              "version was kept and yours was saved next to it. Choose what to "
                              "keep for the selected ones (none selected: all of them):")
                               .arg(copies.size()));
    // The list is rebuilt only when the copies changed, so that the selection stays.
    QStringList listed;
    // The user role holds the path exactly as the task gave it, while the visible text is relative
    // to the folder: in /home/u/box, the copy /home/u/box/src/a.txt shows as src/a.txt. The
    // comparison uses the stored paths, and order counts.
    for (int row = 0; row < ui->conflictsListWidget->count(); ++row)
        listed << ui->conflictsListWidget->item(row)->data(Qt::UserRole).toString();
    if (listed != copies) {
        ui->conflictsListWidget->clear();
        const QDir root(folder);
        for (const QString &copy : copies) {
            auto *item = new QListWidgetItem(QDir::toNativeSeparators(root.relativeFilePath(copy)));
            item->setData(Qt::UserRole, copy);
            ui->conflictsListWidget->addItem(item);
        }
    }
    ui->conflictsListWidget->setVisible(!copies.isEmpty());
    ui->conflictChoicesWidget->setVisible(!copies.isEmpty());

    // The label is hidden at zero, so the plural text that is set for 0 is not seen.
    const int ignored = status.ignored;
    ui->ignoredLabel->setVisible(ignored > 0);
    ui->ignoredLabel->setText(
        ignored == 1 ? tr("1 item in the folder is left alone by these patterns.")
                     : tr("%1 items in the folder are left alone by these patterns.").arg(ignored));
    const QStringList untranslated = task ? task->untranslated_ignores() : QStringList();
    ui->untranslatedLabel->setVisible(!untranslated.isEmpty());
    ui->untranslatedLabel->setText(
        tr("Not honoured (no unison form): %1").arg(untranslated.join(QStringLiteral(", "))));
    // Waiting covers two questions, told apart by first_sync_pending: how to begin the first sync,
    // or what to do with held deletions. At most one of the two widgets is visible.
    const bool waiting = task && task->state() == QRLFileSyncTask::State::Waiting;
    ui->waitingWidget->setVisible(waiting && !task->first_sync_pending());
    // What waits, file by file: deleted here (the box still has it) or deleted in the box.
    QStringList held;
    // `waiting` is true only with a task, so `task` needs no check of its own here.
    if (waiting) {
        for (const QString &path : task->deletions_to_box())
            held << tr("%1 (deleted here, still in the box)").arg(path);
        for (const QString &path : task->deletions_to_local())
            held << tr("%1 (deleted in the box, still here)").arg(path);
    }
    QStringList shown;
    for (int row = 0; row < ui->heldListWidget->count(); ++row)
        shown << ui->heldListWidget->item(row)->text();
    // The rows carry no separate data, so their texts are compared; leaving an unchanged list
    // alone keeps its selection and scroll position through the timed updates.
    if (shown != held) {
        ui->heldListWidget->clear();
        ui->heldListWidget->addItems(held);
    }
    ui->heldListWidget->setVisible(!held.isEmpty());
    ui->firstSyncWidget->setVisible(waiting && task->first_sync_pending());

    // The folder is made by the first run.
    ui->openFolderButton->setEnabled(!folder.isEmpty() && QFileInfo(folder).isDir());
}

void QRLFileSyncPreferencesViewController::update_git_note()
{
    if (!m_ui)
        return;
    // The text depends first on the check box, then on the summary: switched off, it says commits
    // stay on their side; switched on, it shows the summary, or a general explanation while that
    // is empty.
    const QRLBoxFileSync *sync = file_sync();
    const QString summary = sync ? sync->git_summary() : QString();
    m_ui->gitNoteLabel->setText(
        !m_ui->syncGitCheckBox->isChecked()
            ? tr("Each side keeps its own Git repository and the files sync; commits stay on "
                 "the side that made them.")
        : !summary.isEmpty()
            ? summary
            : tr("Each side keeps its own Git repository (the .git folders never sync as "
                 "files). A repository on one side is made on the other with the same "
                 "history, and commits travel through git: the box's branches are "
                 "box/<branch> here (git log box/main), this computer's are local/<branch> "
                 "in the box."));
}

void QRLFileSyncPreferencesViewController::did_click_open_folder_button()
{
    const QRLBoxFileSync *sync = file_sync();
    // The folder may have been removed since the button was enabled. QRLDesktop::open_folder
    // creates a missing folder, so without this check a click would make an empty one.
    if (!sync || !QFileInfo(sync->local_path()).isDir())
        return;
    m_desktop->open_folder(sync->local_path());
}

void QRLFileSyncPreferencesViewController::did_click_go_ahead_button()
{
    if (QRLFileSyncTask *task = file_sync_task())
        task->go_ahead();
}

void QRLFileSyncPreferencesViewController::did_click_restore_button()
{
    if (QRLFileSyncTask *task = file_sync_task())
        task->restore();
}

void QRLFileSyncPreferencesViewController::resolve_conflicts(QRLFileSyncTask::ConflictChoice choice)
{
    QRLFileSyncTask *task = file_sync_task();
    if (!task || !m_ui)
        return;
    QStringList copies;
    for (const QListWidgetItem *item : m_ui->conflictsListWidget->selectedItems())
        copies << item->data(Qt::UserRole).toString();
    // An empty selection stands for all copies: with three listed and none selected, all three are
    // resolved; with one selected, just that one.
    if (copies.isEmpty())
        copies = task->conflict_copies();
    // False is only logged; the refresh that follows lists whatever conflict copies the task still
    // reports.
    if (!task->resolve_conflicts(copies, choice))
        qrl_log(QStringLiteral("filesync: some conflict copies could not be handled"));
    update_details();
}

void QRLFileSyncPreferencesViewController::did_click_use_local_button()
{
    if (QRLFileSyncTask *task = file_sync_task())
        task->choose_first_sync(QRLFileSyncTask::FirstSyncChoice::UseLocal);
}

void QRLFileSyncPreferencesViewController::did_click_use_box_button()
{
    if (QRLFileSyncTask *task = file_sync_task())
        task->choose_first_sync(QRLFileSyncTask::FirstSyncChoice::UseBox);
}

void QRLFileSyncPreferencesViewController::did_click_merge_button()
{
    // Merging is the KeepBoth choice for the first sync, a different enumeration from the KeepBoth
    // used for conflict copies.
    if (QRLFileSyncTask *task = file_sync_task())
        task->choose_first_sync(QRLFileSyncTask::FirstSyncChoice::KeepBoth);
}

void QRLFileSyncPreferencesViewController::did_click_keep_local_button()
{
    // Like the two handlers below, this differs only in the choice it passes; resolve_conflicts
    // works out which copies are meant.
    resolve_conflicts(QRLFileSyncTask::ConflictChoice::KeepLocal);
}

void QRLFileSyncPreferencesViewController::did_click_keep_box_button()
{
    resolve_conflicts(QRLFileSyncTask::ConflictChoice::KeepBox);
}

void QRLFileSyncPreferencesViewController::did_click_keep_both_button()
{
    resolve_conflicts(QRLFileSyncTask::ConflictChoice::KeepBoth);
}

void QRLFileSyncPreferencesViewController::did_click_sync_now_button()
{
    QRLFileSyncTask *task = file_sync_task();
    // The condition behind the button's enabled state is tested again at the click, since the box
    // may have changed in between.
    if (!task || !can_sync_now())
        return;
    qrl_log(QStringLiteral("filesync: sync now from the preferences"));
    task->sync_now();
}
