#include "FileSyncFixture.h"
#include "QRLBoxSSH.h"
#include "QRLFileSyncBackupStore.h"
#include "QRLFileSyncBackups.h"

#include <QSignalSpy>
#include <QStandardPaths>

// What the runs delete or overwrite is kept on the side it happened on, with real unison against
// a dev service box: the kept version's content, its side, retention at the start of
// monitoring on both sides, and a put back that never overwrites.

using namespace FileSyncFixture;
using Backups = QRLFileSyncBackups;
using Entry = QRLFileSyncBackups::Entry;
using Side = QRLFileSyncBackups::Side;
Q_DECLARE_METATYPE(QRLFileSyncBackups::Side)

namespace {

// Waits until no run is in progress and none is asked for.
bool settled(QRLFileSyncTask *task)
{
    return QTest::qWaitFor(
        [task] {
            return !task->child_process() && task->state() != QRLFileSyncTask::State::Syncing;
        },
        WAIT_MS);
}

} // namespace

class TestFileSyncBackupStore : public QObject
{
    Q_OBJECT

    App m_app;
    Box m_box;

    QString box_home() const { return QFileInfo(m_box.workspace()).path(); }
    QString box_backups() const { return box_home() + "/" + Backups::BOX_FOLDER; }

    // The kept file's content on its side.
    QByteArray kept_content(QRLBoxFileSync *sync, const Entry &entry) const
    {
        return read_file(
            (entry.side == Side::Here ? sync->backups()->local_root() : box_backups()) + "/" +
            entry.stored);
    }
    static std::optional<Entry> find(QRLBoxFileSync *sync, const QString &path, Side side)
    {
        for (const Entry &entry : sync->backups()->entries()) {
            if (entry.path == path && entry.side == side)
                return entry;
        }
        return std::nullopt;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_app.timing.sync_interval = std::chrono::hours(1); // runs come from events here
        qrl_install_app(&m_app);
        install_settings_and_store();
        const QString error = m_box.start(m_app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { qrl_install_app(nullptr); }
    void cleanup()
    {
        m_app.manager.kill_all();
        QDir(QRLTest::home() + "/Quarlo").removeRecursively();
        QDir(QRLTest::home() + "/.unison").removeRecursively();
        const QString backups =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/backups";
        QDir(backups).removeRecursively();
        QFile::remove(backups);
        QDir(box_backups()).removeRecursively();
        QDir(box_home() + "/.unison").removeRecursively();
        // The workspace stays (it is the box user's), empty.
        for (const QFileInfo &entry :
             QDir(m_box.workspace())
                 .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (entry.isDir())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
    }

    // An overwrite keeps the version it replaced, on the side it replaced it on; a conflict the
    // box wins keeps this computer's version too.
    void an_overwrite_keeps_the_old_version_data()
    {
        QTest::addColumn<bool>("edit_here");
        QTest::addColumn<bool>("edit_in_box");
        QTest::addColumn<Side>("side");
        QTest::addRow("replaced here by the box's edit") << false << true << Side::Here;
        QTest::addRow("replaced in the box by this computer's edit") << true << false << Side::Box;
        QTest::addRow("a conflict the box wins") << true << true << Side::Here;
    }
    void an_overwrite_keeps_the_old_version()
    {
        QFETCH(bool, edit_here);
        QFETCH(bool, edit_in_box);
        QFETCH(Side, side);
        const std::unique_ptr<QRLBox> box = m_box.make_box();
        QRLBoxFileSync *sync = file_sync_of(box.get());
        sync->set_enabled(true);
        QRLFileSyncTask *task = sync->file_sync_task();
        QVERIFY(settled(task));
        QVERIFY(write_file(task->local_path() + "/src/app.js", "version 1\n"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box.workspace() + "/src/app.js"), "version 1\n",
                                  WAIT_MS);
        QVERIFY(settled(task));

        sync->set_enabled(false); // both edits before the next run
        QVERIFY(settled(task));
        if (edit_here)
            QVERIFY(write_file(task->local_path() + "/src/app.js", "version 2 here\n"));
        if (edit_in_box)
            QVERIFY(m_box.write("src/app.js", "version 2 in the box\n"));
        const QByteArray replaced = side == Side::Box ? "version 1\n"
                                    : edit_here       ? "version 2 here\n"
                                                      : "version 1\n";
        sync->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(find(sync, "src/app.js", side), WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(kept_content(sync, *find(sync, "src/app.js", side)), replaced);
        // Nothing was kept on the other side, where nothing was replaced.
        QVERIFY(!find(sync, "src/app.js", side == Side::Box ? Side::Here : Side::Box));
        // The box's are outside its workspace: nothing of them syncs back.
        QVERIFY(tree(task->local_path()).keys().filter(Backups::BOX_FOLDER).isEmpty());
        sync->set_enabled(false);
        QVERIFY(settled(task));
    }

    // Where this computer's folder for kept files cannot be made (a file stands in its place),
    // runs keep nothing here rather than fail at every change.
    void without_a_folder_to_keep_in_the_sync_goes_on()
    {
        const QString backups =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/backups";
        QVERIFY(write_file(backups, "not a folder\n"));
        const std::unique_ptr<QRLBox> box = m_box.make_box();
        QRLBoxFileSync *sync = file_sync_of(box.get());
        QVERIFY(m_box.write("notes.txt", "version 1\n"));
        sync->set_enabled(true);
        QRLFileSyncTask *task = sync->file_sync_task();
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/notes.txt"), "version 1\n",
                                  WAIT_MS);
        QVERIFY(settled(task));
        QVERIFY(m_box.write("notes.txt", "version 2\n"));
        task->do_sync(); // replaces the file here
        QTRY_COMPARE_WITH_TIMEOUT(read_file(task->local_path() + "/notes.txt"), "version 2\n",
                                  WAIT_MS);
        QVERIFY(settled(task));
        QCOMPARE(task->state(), QRLFileSyncTask::State::Monitoring);
        sync->set_enabled(false);
        QVERIFY(settled(task));
        QFile::remove(backups);
    }

    // What is past its time goes when monitoring starts, on both sides; the rest stays.
    void retention_cleans_up_both_sides()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QString old_run = Backups::stamp(now.addDays(-8));
        const QString recent_run = Backups::stamp(now.addDays(-1));
        const std::unique_ptr<QRLBox> box = m_box.make_box();
        QRLBoxFileSync *sync = file_sync_of(box.get());
        const QString local_root = sync->backups()->local_root();
        for (const QString &run : {old_run, recent_run}) {
            QVERIFY(write_file(local_root + "/" + run + "/a.txt", "kept here\n"));
            QVERIFY(Box::write_in_workspace(
                box_home(), Backups::BOX_FOLDER + "/" + run + "/deep/b.txt", "kept in box\n"));
        }
        QSignalSpy changed(sync->backups(), &QRLFileSyncBackupStore::entries_changed);
        sync->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(box_backups() + "/" + old_run), WAIT_MS);
        QVERIFY(!QFileInfo::exists(local_root + "/" + old_run));
        QCOMPARE(read_file(local_root + "/" + recent_run + "/a.txt"), "kept here\n");
        QCOMPARE(read_file(box_backups() + "/" + recent_run + "/deep/b.txt"), "kept in box\n");
        QTRY_COMPARE_WITH_TIMEOUT(sync->backups()->entries().size(), 2, WAIT_MS);
        QVERIFY(changed.count() > 0);
        sync->set_enabled(false);
        QVERIFY(settled(sync->file_sync_task()));
    }

    // A file put back in the box whose path was taken there meanwhile is left where it is
    // kept: nothing is overwritten, and the put back says so.
    void a_put_back_never_overwrites_in_the_box()
    {
        const QString run = Backups::stamp(QDateTime::currentDateTimeUtc());
        QVERIFY(Box::write_in_workspace(box_home(), Backups::BOX_FOLDER + "/" + run + "/f.txt",
                                        "kept\n"));
        QVERIFY(m_box.write("f.txt", "written since\n"));
        QRLFileSyncBackupStore store(Backups::local_root("web"), QRLTest::home() + "/Quarlo/web");
        QDir().mkpath(QRLTest::home() + "/Quarlo/web"); // the path is free here
        QRLFileSyncBackupStore::Box box;
        box.ssh_arguments =
            QStringList{"-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new"}
            << QRLBoxSSH::identity_options() << "-p" << QString::number(m_box.json["port"].toInt())
            << QRLBoxSSH::login(m_box.json["host"].toString());
        QSignalSpy done(&store, &QRLFileSyncBackupStore::put_back_done);
        store.put_back(
            {Entry{"f.txt", Side::Box, QDateTime::currentDateTimeUtc(), 5, run + "/f.txt"}}, box);
        QVERIFY(done.wait(WAIT_MS));
        const auto result = done.at(0).at(0).value<QRLFileSyncBackupStore::PutBack>();
        QCOMPARE(result.restored, QStringList());
        QCOMPARE(result.failed, QStringList{"f.txt: taken"});
        QCOMPARE(read_file(m_box.workspace() + "/f.txt"), "written since\n");
        QCOMPARE(read_file(box_backups() + "/" + run + "/f.txt"), "kept\n");
    }

    // A folder on the way back that has become a link (the box synced one) does not take the
    // file out of the synced folder.
    void a_put_back_stays_in_the_folder()
    {
        const QString folder = QRLTest::home() + "/Quarlo/web";
        const QString outside = QRLTest::home() + "/outside";
        QVERIFY(QDir().mkpath(folder) && QDir().mkpath(outside));
        QVERIFY(QFile::link(outside, folder + "/docs"));
        const QString root = QRLTest::home() + "/kept";
        const QString run = Backups::stamp(QDateTime::currentDateTimeUtc());
        QVERIFY(write_file(root + "/" + run + "/docs/authorized_keys", "kept\n"));
        QRLFileSyncBackupStore store(root, folder);
        QSignalSpy done(&store, &QRLFileSyncBackupStore::put_back_done);
        store.put_back({Entry{"docs/authorized_keys", Side::Here, QDateTime::currentDateTimeUtc(),
                              5, run + "/docs/authorized_keys"}},
                       std::nullopt);
        QVERIFY(done.wait(WAIT_MS));
        const auto result = done.at(0).at(0).value<QRLFileSyncBackupStore::PutBack>();
        QCOMPARE(result.failed,
                 QStringList{"docs/authorized_keys: a folder on its path is a link"});
        QVERIFY(QDir(outside).isEmpty());
        QCOMPARE(read_file(root + "/" + run + "/docs/authorized_keys"), "kept\n");
        QFile::remove(folder + "/docs");
        QDir(outside).removeRecursively();
        QDir(root).removeRecursively();
    }
};

QRL_TEST_MAIN(TestFileSyncBackupStore)
#include "tst_QRLFileSyncBackupStore.moc"
