/*
 * Drives the pane through its own widgets and checks the result in three places: the labels and
 * lists it shows, the files on both sides, and the preference store. The app, the dev service box,
 * the synced folder and the stored settings are shared by the whole suite, while each test builds
 * its own pane. A test first merges the service's box into the app's list; those that sync then
 * switch it on with the check box, fetch the task, and wait for the files and for the task to
 * settle before reading labels. Qt Test runs the slots in declaration order, and the first one
 * needs the box list still empty. Files left by one test are still there for the next, so later
 * checks compare differences or filter by folder.
 */
#include "FileSyncFixture.h"
#include "QRLAPI.h"
#include "QRLBoxCollection.h"
#include "QRLFileSyncBackupModel.h"
#include "QRLFileSyncPreferencesViewController.h"
#include "QRLPreferences.h"
#include "QRLRecordingDesktop.h"
#include "QRLSyncIgnores.h"
#include "ui_FileSyncPreferencesView.h"

#include <QCheckBox>
#include <QDir>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QPushButton>
#include <QUrl>

// The File Synchronization pane over a real file sync configuration whose unison runs against a
// dev service box: the switch turns sync on and off, "Sync Now" runs it, and the pane follows the
// task (state, last sync, items moved, conflict copies).

using namespace FileSyncFixture;

namespace {

class PaneApp : public App
{
public:
    QRLAPI *api() const override { return &session; }
    QRLBoxCollection *boxes() const override { return &box_list; }

    // Both members are mutable because the const accessors above hand out non-const pointers to
    // them.
    mutable QRLAPI session;
    mutable QRLBoxCollection box_list;
};

// Waits until no run is in progress and none is asked for.
bool settled(QRLFileSyncTask *task)
{
    // Runs the event loop until the condition holds, and returns false after WAIT_MS, so callers
    // wrap it in QVERIFY. An Error state with no child process counts as settled too, which is why
    // the tests check the label or the files afterwards.
    return QTest::qWaitFor(
        [task] {
            return !task->child_process() && task->state() != QRLFileSyncTask::State::Syncing;
        },
        WAIT_MS);
}

} // namespace

class TestFileSyncPreferencesViewController : public QObject
{
    Q_OBJECT

    PaneApp m_app;
    // Declared after m_app, so it is destroyed before the app it was started with.
    Box m_box;
    QRLRecordingDesktop m_desktop;

    // Called at the start of a test, so that a test run by itself has the box as well; in a full
    // run the same record is merged again. A failing QVERIFY in here returns from this helper and
    // not from the calling test, though the test is still marked as failed.
    void show_service_box()
    {
        QVERIFY(!m_app.box_list.merge(QJsonObject{{"boxes", QJsonArray{m_box.json}}}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The "Sync Now" check depends on this: with a short interval, a timed run could bring
        // second.txt over before the button is clicked.
        m_app.timing.sync_interval = std::chrono::hours(1); // runs come from events here
        qrl_install_app(&m_app);
        install_settings_and_store();
        const QString error = m_box.start(m_app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // The list lets go of its boxes while the app is still installed, and the app is uninstalled
    // while m_app still exists.
    void cleanupTestCase()
    {
        m_app.box_list.clear();
        qrl_install_app(nullptr);
    }

    // Qt Test calls this after each test, failed ones included. A failed check returns before the
    // test's own last click on the switch, and sync would then stay on into the next test.
    void cleanup()
    {
        if (const std::shared_ptr<QRLBox> box = m_app.box_list.find_box_by_id(1))
            file_sync_of(box.get())->set_enabled(false);
    }

    void without_boxes_the_pane_says_why()
    {
        QRLFileSyncPreferencesViewController pane;
        QCOMPARE(pane.title(), QStringLiteral("File Synchronization"));
        Ui::FileSyncPreferencesView *ui = pane.ui();
        QCOMPARE(ui->pagesStackedWidget->currentWidget(), ui->emptyPage);
        QVERIFY2(ui->emptyLabel->text().startsWith("Sign in"), qPrintable(ui->emptyLabel->text()));
        // The same pane has to follow the change: the label is read on the next line without
        // waiting, so the update must happen within this call. The box merged below must switch
        // the page in the same way.
        m_app.session.set_signed_in(true);
        QVERIFY2(ui->emptyLabel->text().contains("no boxes"), qPrintable(ui->emptyLabel->text()));
        // Called as methods because click() on a disabled button does nothing; this way the
        // handlers run whatever state the buttons are in.
        pane.did_click_sync_now_button(); // nothing to sync: nothing happens
        pane.did_click_open_folder_button();
        QVERIFY(m_desktop.opened_urls.isEmpty());

        show_service_box();
        QCOMPARE(ui->pagesStackedWidget->currentWidget(), ui->boxPage);
        QCOMPARE(ui->boxComboBox->currentText(), QStringLiteral("web"));
    }

    void the_switch_runs_the_sync_and_sync_now_runs_it_again()
    {
        show_service_box();
        QRLFileSyncPreferencesViewController pane;
        // Opened folders are recorded as URLs in m_desktop, where the test reads them back.
        pane.set_desktop(&m_desktop);
        Ui::FileSyncPreferencesView *ui = pane.ui();
        // Never switched on, the box has no sync task yet; the pane shows it as one that has
        // not run.
        QVERIFY(!pane.file_sync_task());
        QCOMPARE(ui->enabledCheckBox->isChecked(), false);
        QCOMPARE(ui->stateLabel->text(), QStringLiteral("State: Disabled"));
        QCOMPARE(ui->lastSyncLabel->text(), QStringLiteral("Not synced yet"));
        QVERIFY(!pane.file_sync()->local_path().isEmpty());
        QCOMPARE(ui->folderLabel->text(),
                 "Folder: " + QDir::toNativeSeparators(pane.file_sync()->local_path()));
        QCOMPARE(ui->conflictsLabel->text(), QStringLiteral("No conflict copies."));
        // isVisibleTo() tells whether the label would show if the pane did. The pane is never
        // shown in this test, so isVisible() would be false whatever the pane decided.
        QVERIFY(ui->conflictsLabel->isVisibleTo(pane.view()));
        QVERIFY(!ui->syncNowButton->isEnabled());
        QVERIFY(!ui->openFolderButton->isEnabled()); // no folder before the first run

        QVERIFY(m_box.write("first.txt", "in the box\n"));
        ui->enabledCheckBox->click();
        // Fetched after the click because switching on is what creates the task; before it,
        // file_sync_task() was null.
        QRLFileSyncTask *task = pane.file_sync_task();
        QVERIFY(task);
        // Read without waiting, so the click itself must have written the setting.
        QCOMPARE(qrl_store()->read(QRLPreferences::box_key(QRLPreferences::FileSyncEnabled, 5, 1)),
                 QVariant(true));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/first.txt"),
                                  QByteArray("in the box\n"), WAIT_MS);
        // The file can appear before its run has ended, so the labels are read after the task has
        // settled.
        QVERIFY(settled(task));
        QCOMPARE(ui->stateLabel->text(), QStringLiteral("State: Monitoring"));
        QTRY_COMPARE(ui->lastSyncLabel->text(), QStringLiteral("Synced just now"));
        QVERIFY(ui->syncNowButton->isEnabled());

        ui->openFolderButton->click();
        QCOMPARE(m_desktop.opened_urls,
                 QStringList(QUrl::fromLocalFile(task->local_path()).toString()));

        // A file made in the box comes on "Sync Now" (nothing else starts a run here). What the
        // label said once each run ended (a later run for the new file's own events moves none).
        QStringList items_shown;
        QObject recording; // ends the recording with the test
        // Queued, so the label is read once the slots connected directly to this signal have run;
        // a direct connection could catch the previous text. The receiver is declared after
        // items_shown and destroyed before it, so the lambda can't write to a list that is gone.
        connect(
            task, &QRLFileSyncTask::last_items_transferred_changed, &recording,
            [&] { items_shown << ui->itemsLabel->text(); }, Qt::QueuedConnection);
        QVERIFY(m_box.write("second.txt", "also in the box\n"));
        ui->syncNowButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/second.txt"),
                                  QByteArray("also in the box\n"), WAIT_MS);
        QVERIFY(settled(task));
        QTRY_VERIFY2(items_shown.contains(QStringLiteral("The last sync moved 1 item.")),
                     qPrintable(items_shown.join(QLatin1Char('|'))));

        ui->enabledCheckBox->click();
        QCOMPARE(qrl_store()->read(QRLPreferences::box_key(QRLPreferences::FileSyncEnabled, 5, 1)),
                 QVariant(false));
        // The task pointer from before is still used here, so switching off must leave the task
        // object alive.
        QCOMPARE(task->state(), QRLFileSyncTask::State::Idle);
        QTRY_COMPARE(ui->stateLabel->text(), QStringLiteral("State: Disabled"));
        QVERIFY(!ui->syncNowButton->isEnabled());
    }

    void conflict_copies_are_listed()
    {
        show_service_box();
        QRLFileSyncPreferencesViewController pane;
        Ui::FileSyncPreferencesView *ui = pane.ui();
        QVERIFY(!ui->conflictsListWidget->isVisibleTo(pane.view()));

        ui->enabledCheckBox->click();
        QRLFileSyncTask *task = pane.file_sync_task();
        QVERIFY(write_file(task->local_path() + "/notes.txt", "base\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box.workspace() + "/notes.txt"), QByteArray("base\n"),
                                  WAIT_MS);
        // The base version has to be fully synced first: the conflict below comes from both sides
        // differing from a version they once shared.
        QVERIFY(settled(task));
        QCOMPARE(ui->conflictsLabel->text(), QStringLiteral("No conflict copies."));

        // Changed on both sides while sync is off.
        ui->enabledCheckBox->click();
        // With sync on, the first edit could be carried across before the second was made, and
        // there would be no conflict.
        QVERIFY(write_file(task->local_path() + "/notes.txt", "edited here\n"));
        QVERIFY(m_box.write("notes.txt", "edited in the box\n"));
        ui->enabledCheckBox->click();
        QTRY_COMPARE_WITH_TIMEOUT(ui->conflictsListWidget->count(), 1, WAIT_MS);
        QVERIFY(settled(task));
        // The middle part of the name varies from run to run, so only its start and end are
        // compared.
        const QString copy = ui->conflictsListWidget->item(0)->text();
        QVERIFY2(copy.startsWith("notes.conflict-") && copy.endsWith("-local.txt"),
                 qPrintable(copy));
        QVERIFY(ui->conflictsListWidget->isVisibleTo(pane.view()));
        QVERIFY2(ui->conflictsLabel->text().startsWith("Conflict copies: 1."),
                 qPrintable(ui->conflictsLabel->text()));
        ui->enabledCheckBox->click();
    }

    // A sync that would empty the box waits; the pane says why and offers the two choices.
    void an_emptied_folder_waits_for_a_choice()
    {
        show_service_box();
        QRLFileSyncPreferencesViewController pane;
        Ui::FileSyncPreferencesView *ui = pane.ui();
        QVERIFY(!ui->waitingWidget->isVisibleTo(pane.view()));
        ui->enabledCheckBox->click();
        QRLFileSyncTask *task = pane.file_sync_task();
        QVERIFY(write_file(task->local_path() + "/notes.txt", "kept\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box.workspace() + "/notes.txt"), QByteArray("kept\n"),
                                  WAIT_MS);
        QVERIFY(settled(task));

        // Everything here goes, as when a disk is unmounted.
        const QMap<QString, QByteArray> box_files = tree(m_box.workspace());
        // Removes what is in the folder but keeps the folder itself. Hidden entries are included,
        // since one left behind would mean the folder is not empty.
        for (const QFileInfo &entry :
             QDir(task->local_path())
                 .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            QVERIFY(entry.isDir() ? QDir(entry.filePath()).removeRecursively()
                                  : QFile::remove(entry.filePath()));
        task->do_sync();
        QTRY_VERIFY_WITH_TIMEOUT(ui->waitingWidget->isVisibleTo(pane.view()), WAIT_MS);
        QVERIFY2(ui->stateLabel->text().startsWith(
                     "State: Waiting! This computer's folder is empty but the box's is not"),
                 qPrintable(ui->stateLabel->text()));
        // While the choice is open nothing in the box may change, so its tree must equal the copy
        // taken before the files were removed.
        QCOMPARE(tree(m_box.workspace()), box_files);
        // The long state wraps at the pane's width, not in a narrow column beside a gap.
        QWidget *view = pane.view();
        // The narrowest width the pane allows is where a long text has to wrap. The view is then
        // really shown, because widths are dependable only after the layout has run.
        view->resize(view->minimumSizeHint().width(), view->sizeHint().height());
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        // More than three quarters of the pane: in a view 400 wide the label must be wider than
        // 300.
        QVERIFY2(
            ui->stateLabel->width() > view->width() * 3 / 4,
            qPrintable(QStringLiteral("%1 of %2").arg(ui->stateLabel->width()).arg(view->width())));

        ui->restoreButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(tree(task->local_path()), box_files, WAIT_MS);
        QVERIFY(settled(task));
        QVERIFY(!ui->waitingWidget->isVisibleTo(pane.view()));
        QCOMPARE(ui->stateLabel->text(), QStringLiteral("State: Monitoring"));
        ui->enabledCheckBox->click();
    }

    // Deletions that wait are listed file by file, with the side they were made on.
    void held_deletions_are_listed()
    {
        show_service_box();
        QRLFileSyncPreferencesViewController pane;
        Ui::FileSyncPreferencesView *ui = pane.ui();
        ui->enabledCheckBox->click();
        QRLFileSyncTask *task = pane.file_sync_task();
        // This file stays when the others are deleted, so the folder is not empty and the
        // deletions are held as a list, unlike in the test before.
        QVERIFY(write_file(task->local_path() + "/keep.txt", "kept\n"));
        for (int i = 0; i < 60; ++i)
            QVERIFY(write_file(task->local_path() + QStringLiteral("/f%1.txt").arg(i), "x\n"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_box.workspace() + "/f59.txt") &&
                                     QFileInfo::exists(m_box.workspace() + "/keep.txt"),
                                 WAIT_MS);
        QVERIFY(settled(task));
        QVERIFY(!ui->heldListWidget->isVisibleTo(pane.view()));
        // Counts what earlier tests left in the workspace too, so the later check is relative:
        // with 63 entries now, 3 must remain once the 60 deletions go ahead.
        const qsizetype before = tree(m_box.workspace()).size();

        // No do_sync() follows: the task has to notice the deletions by itself.
        for (int i = 0; i < 60; ++i)
            QVERIFY(QFile::remove(task->local_path() + QStringLiteral("/f%1.txt").arg(i)));
        QTRY_VERIFY_WITH_TIMEOUT(ui->heldListWidget->isVisibleTo(pane.view()), WAIT_MS);
        QCOMPARE(ui->heldListWidget->count(), 60);
        QVERIFY(!ui->heldListWidget
                     ->findItems("f7.txt (deleted here, still in the box)", Qt::MatchExactly)
                     .isEmpty());

        ui->goAheadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(tree(m_box.workspace()).size(), before - 60, WAIT_MS);
        QVERIFY(QFileInfo::exists(m_box.workspace() + "/keep.txt"));
        QVERIFY(settled(task));
        QVERIFY(!ui->heldListWidget->isVisibleTo(pane.view()));
        ui->enabledCheckBox->click();
    }

    // What the sync deleted or replaced, on either side, is listed with its side and put back
    // from here: a file deleted here (kept in the box), one deleted in the box (kept here) and
    // an older version replaced here, which comes back beside the file that took its path.
    void deleted_and_replaced_files_are_put_back()
    {
        show_service_box();
        QRLFileSyncPreferencesViewController pane;
        Ui::FileSyncPreferencesView *ui = pane.ui();
        ui->enabledCheckBox->click();
        QRLFileSyncTask *task = pane.file_sync_task();
        const QString here = task->local_path();
        QVERIFY(write_file(here + "/kept/gone-here.txt", "deleted here\n"));
        QVERIFY(m_box.write("kept/gone-there.txt", "deleted in the box\n"));
        QVERIFY(write_file(here + "/kept/notes.txt", "old notes\n"));
        task->do_sync();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_box.workspace() + "/kept/gone-here.txt") &&
                                     QFileInfo::exists(m_box.workspace() + "/kept/notes.txt") &&
                                     QFileInfo::exists(here + "/kept/gone-there.txt"),
                                 WAIT_MS);
        QVERIFY(settled(task));

        // Each file is changed on one side only, so the run has a clear direction for it and makes
        // no conflict copy.
        QVERIFY(QFile::remove(here + "/kept/gone-here.txt"));
        QVERIFY(QFile::remove(m_box.workspace() + "/kept/gone-there.txt"));
        QVERIFY(m_box.write("kept/notes.txt", "new notes\n"));
        task->do_sync();
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_box.workspace() + "/kept/gone-here.txt") &&
                                     !QFileInfo::exists(here + "/kept/gone-there.txt") &&
                                     read_file(here + "/kept/notes.txt") == "new notes\n",
                                 WAIT_MS);
        QVERIFY(settled(task));

        // Listed with the side they were deleted or replaced on.
        const QMap<QString, QString> expected{{"kept/gone-here.txt", "In the box"},
                                              {"kept/gone-there.txt", "On this computer"},
                                              {"kept/notes.txt", "On this computer"}};
        QRLFileSyncBackupModel *model = pane.backup_model();
        // (Earlier cases of this suite left kept files of their own.)
        const auto rows_of = [&](const QString &folder) {
            // Maps path to row number, and a path listed twice keeps its later row. Row numbers
            // hold only until the model changes, so the map is built anew for each use.
            QMap<QString, int> rows;
            for (int row = 0; row < model->rowCount(); ++row) {
                const QString path =
                    model->index(row, QRLFileSyncBackupModel::PathColumn).data().toString();
                if (path.startsWith(folder))
                    rows.insert(path, row);
            }
            return rows;
        };
        const auto listed = [&] {
            QMap<QString, QString> sides;
            // Called on a temporary, asKeyValueRange() takes the map over, so it lives as long as
            // the loop.
            for (const auto &[path, row] : rows_of("kept/").asKeyValueRange())
                sides.insert(
                    path, model->index(row, QRLFileSyncBackupModel::SideColumn).data().toString());
            return sides;
        };
        // The macro calls listed() again on each try, which gives the model time to fill after the
        // run.
        QTRY_COMPARE_WITH_TIMEOUT(listed(), expected, WAIT_MS);
        QVERIFY(ui->backupsTableView->isVisibleTo(pane.view()));
        QVERIFY(!ui->putBackButton->isEnabled()); // nothing selected

        // Iterating a QMap directly yields its values, here the row numbers. Select adds to the
        // selection, so all three rows end up selected together.
        for (int row : rows_of("kept/"))
            ui->backupsTableView->selectionModel()->select(
                model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QVERIFY(ui->putBackButton->isEnabled());
        ui->putBackButton->click();
        // Back on both sides; the replaced version beside the file that holds its path now.
        const auto on_both_sides = [&](const QString &path, const QByteArray &content) {
            return read_file(here + "/" + path) == content &&
                   read_file(m_box.workspace() + "/" + path) == content;
        };
        QTRY_VERIFY_WITH_TIMEOUT(on_both_sides("kept/gone-here.txt", "deleted here\n") &&
                                     on_both_sides("kept/gone-there.txt", "deleted in the box\n"),
                                 WAIT_MS);
        QVERIFY(settled(task));
        // Putting back the old version must not overwrite the newer file at its path.
        QVERIFY(on_both_sides("kept/notes.txt", "new notes\n"));
        const QStringList beside =
            QDir(here + "/kept").entryList({"notes.restored-*.txt"}, QDir::Files);
        QCOMPARE(beside.size(), 1);
        // The restored copy is made here under a new name and still has to be synced to the box,
        // hence another wait.
        QTRY_VERIFY_WITH_TIMEOUT(on_both_sides("kept/" + beside[0], "old notes\n"), WAIT_MS);
        QVERIFY2(ui->putBackLabel->text().startsWith("Put back: "),
                 qPrintable(ui->putBackLabel->text()));
        ui->enabledCheckBox->click();
    }

    // The ignore list is edited here: the defaults first, what is typed is stored at once.
    void the_ignore_list_is_edited_here()
    {
        show_service_box();
        QRLFileSyncPreferencesViewController pane;
        Ui::FileSyncPreferencesView *ui = pane.ui();
        // Holds while no list has been stored for this box. This test stores one and runs last, so
        // the other tests sync with the defaults.
        QCOMPARE(ui->ignoresTextEdit->toPlainText(),
                 QRLSyncIgnores::defaults().join(QLatin1Char('\n')));
        // Split at line breaks this gives "node_modules", "", "*.tmp" and "". The two empty
        // entries must be dropped, which leaves the two patterns compared below.
        ui->ignoresTextEdit->setPlainText("node_modules\n\n*.tmp\n");
        const QStringList typed{"node_modules", "*.tmp"};
        QCOMPARE(pane.file_sync()->ignores(), typed);
        QCOMPARE(qrl_store()
                     ->read(QRLPreferences::box_key(QRLPreferences::FileSyncIgnores, 5, 1))
                     .toStringList(),
                 typed);
    }
};

QRL_TEST_MAIN(TestFileSyncPreferencesViewController)
#include "tst_QRLFileSyncPreferencesViewController.moc"
