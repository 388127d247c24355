#include "QRLFileSyncPreferencesViewController.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLBox.h"
#include "QRLBoxFileSync.h"
#include "QRLBoxSelector.h"
#include "QRLDesktop.h"
#include "QRLFileSyncTask.h"
#include "QRLLog.h"
#include "ui_FileSyncPreferencesView.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace {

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

constexpr int AGE_REFRESH_MS = 30000;

} // namespace

QRLFileSyncPreferencesViewController::QRLFileSyncPreferencesViewController(QObject *parent)
    : QRLViewController(parent), m_desktop(QRLDesktop::standard())
{
    declare_dependent_properties();
    set_title(QStringLiteral("File Synchronization"));
    m_age_timer.setInterval(AGE_REFRESH_MS);
    connect(&m_age_timer, &QTimer::timeout, this,
            &QRLFileSyncPreferencesViewController::update_details);
}

QRLFileSyncPreferencesViewController::~QRLFileSyncPreferencesViewController() = default;

void QRLFileSyncPreferencesViewController::set_desktop(QRLDesktop *desktop)
{
    m_desktop = desktop ? desktop : QRLDesktop::standard();
}

Ui::FileSyncPreferencesView *QRLFileSyncPreferencesViewController::ui()
{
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
    return m_selector ? m_selector->selected_box() : nullptr;
}

QRLBoxFileSync *QRLFileSyncPreferencesViewController::file_sync() const
{
    const QRLBox *box = selected_box();
    return box ? qrl_configuration(box->file_sync()) : nullptr;
}

QRLFileSyncTask *QRLFileSyncPreferencesViewController::file_sync_task() const
{
    const QRLBoxFileSync *sync = file_sync();
    return sync ? sync->file_sync_task() : nullptr;
}

bool QRLFileSyncPreferencesViewController::can_sync_now() const
{
    const QRLBoxFileSync *sync = file_sync();
    return sync && sync->enabled() && selected_box()->can_run_tasks();
}

QWidget *QRLFileSyncPreferencesViewController::load_view()
{
    auto *view = new QWidget;
    m_ui = std::make_unique<Ui::FileSyncPreferencesView>();
    m_ui->setupUi(view);
    Ui::FileSyncPreferencesView *ui = m_ui.get();

    m_selector = new QRLBoxSelector(ui->boxComboBox, this);
    connect(m_selector, &QRLBoxSelector::selected_box_changed, this, [this] {
        update_page();
        Q_EMIT selected_box_changed();
    });
    connect(m_selector, &QRLBoxSelector::count_changed, this,
            &QRLFileSyncPreferencesViewController::update_page);

    const QString sync = QStringLiteral("selected_box.file_sync");
    const QString task = sync + QStringLiteral(".file_sync_task");
    QRLBinding::task_switch(ui->enabledCheckBox, ui->stateLabel, ui->stateImageLabel, this, sync,
                            task);
    // The details are written whole whenever one of their sources changes (the state too: the
    // folder appears with the first run).
    for (const char *detail : {".local_path", ".state", ".last_synced_at",
                               ".last_items_transferred", ".conflict_copies"}) {
        QRLBinding::bind(ui->lastSyncLabel, this, task + QLatin1String(detail),
                         [this](const QVariant &) { update_details(); });
    }

    // The list is stored as it is typed; the next run takes it.
    connect(ui->ignoresTextEdit, &QPlainTextEdit::textChanged, this, [this] {
        if (QRLBoxFileSync *sync = file_sync())
            sync->set_ignores(
                m_ui->ignoresTextEdit->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    });

    QRLBinding::enabled(ui->syncNowButton, this, QStringLiteral("can_sync_now"));
    connect(ui->syncNowButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_sync_now_button);
    connect(ui->openFolderButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_open_folder_button);
    connect(ui->goAheadButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_go_ahead_button);
    connect(ui->restoreButton, &QAbstractButton::clicked, this,
            &QRLFileSyncPreferencesViewController::did_click_restore_button);

    if (QRLAPI *api = QRLApp() ? QRLApp()->api() : nullptr) {
        QRLBinding::bind(ui->emptyLabel, api, QStringLiteral("signed_in"),
                         [this](const QVariant &) { update_page(); });
    }
    update_page();
    m_age_timer.start();
    return view;
}

void QRLFileSyncPreferencesViewController::update_page()
{
    if (!m_ui || !m_selector)
        return;
    const QRLAPI *api = QRLApp() ? QRLApp()->api() : nullptr;
    m_ui->emptyLabel->setText(
        api && api->signed_in()
            ? QStringLiteral("You have no boxes yet. Once you have one, a folder on this "
                             "computer can be kept in sync with its workspace here.")
            : QStringLiteral("Sign in to Quarlo to keep folders on this computer in sync with "
                             "your boxes."));
    if (const QRLBoxFileSync *sync = file_sync()) {
        const QString text = sync->ignores().join(QLatin1Char('\n'));
        if (m_ui->ignoresTextEdit->toPlainText() != text)
            m_ui->ignoresTextEdit->setPlainText(text);
    }
    m_ui->pagesStackedWidget->setCurrentWidget(m_selector->count() > 0 ? m_ui->boxPage
                                                                       : m_ui->emptyPage);
    update_details();
}

void QRLFileSyncPreferencesViewController::update_details()
{
    if (!m_ui)
        return;
    Ui::FileSyncPreferencesView *ui = m_ui.get();
    const QRLFileSyncTask *task = file_sync_task();
    const QString folder = task ? task->local_path() : QString();
    ui->folderLabel->setText(folder.isEmpty()
                                 ? QString()
                                 : QStringLiteral("Folder: ") + QDir::toNativeSeparators(folder));
    ui->lastSyncLabel->setText(task ? task->last_sync_text() : QString());
    const bool synced = task && task->last_synced_at().isValid();
    ui->itemsLabel->setVisible(synced);
    if (synced) {
        const int items = task->last_items_transferred();
        ui->itemsLabel->setText(items == 1
                                    ? QStringLiteral("The last sync moved 1 item.")
                                    : QStringLiteral("The last sync moved %1 items.").arg(items));
    }

    const QStringList copies = task ? task->conflict_copies() : QStringList();
    ui->conflictsLabel->setVisible(task != nullptr);
    ui->conflictsLabel->setText(
        copies.isEmpty()
            ? QStringLiteral("No conflict copies.")
            : QStringLiteral("Conflict copies: %1. Where a file changed on both sides, the box's "
                             "version was kept and yours was saved next to it:")
                  .arg(copies.size()));
    ui->conflictsListWidget->clear();
    const QDir root(folder);
    for (const QString &copy : copies)
        ui->conflictsListWidget->addItem(QDir::toNativeSeparators(root.relativeFilePath(copy)));
    ui->conflictsListWidget->setVisible(!copies.isEmpty());

    const QStringList untranslated = task ? task->untranslated_ignores() : QStringList();
    ui->untranslatedLabel->setVisible(!untranslated.isEmpty());
    ui->untranslatedLabel->setText(QStringLiteral("Not honoured (no unison form): ") +
                                   untranslated.join(QStringLiteral(", ")));
    ui->waitingWidget->setVisible(task && task->state() == QRLFileSyncTask::STATE_WAITING);

    // The folder is made by the first run.
    ui->openFolderButton->setEnabled(!folder.isEmpty() && QFileInfo(folder).isDir());
}

void QRLFileSyncPreferencesViewController::did_click_open_folder_button()
{
    const QRLFileSyncTask *task = file_sync_task();
    if (!task || !QFileInfo(task->local_path()).isDir())
        return;
    m_desktop->open_folder(task->local_path());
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

void QRLFileSyncPreferencesViewController::did_click_sync_now_button()
{
    QRLFileSyncTask *task = file_sync_task();
    if (!task || !can_sync_now())
        return;
    QRLLog(QStringLiteral("filesync: sync now from the preferences"));
    task->do_sync();
}
