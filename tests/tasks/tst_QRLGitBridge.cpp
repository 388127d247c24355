#include "FileSyncFixture.h"
#include "QRLGitBridge.h"
#include "QRLGitBridgePlan.h"
#include "QRLNotificationService.h"

#include <QDirIterator>

using namespace FileSyncFixture;
using QRLGitBridgePlan::Action;
using QRLGitBridgePlan::Side;
using QRLGitBridgePlan::Step;

Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(QRLGitBridgePlan::Side)
Q_DECLARE_METATYPE(QRLGitBridgePlan::Seen)

namespace {

const Side NONE{};
const Side EMPTY{true, QStringLiteral("refs/heads/main"), {}};
Side at(const char *commit)
{
    return {true, QStringLiteral("refs/heads/main"), QByteArray(commit) + " refs/heads/main\n"};
}

} // namespace

class TestGitBridge : public QObject
{
    Q_OBJECT

    App m_app;
    std::unique_ptr<Box> m_box;
    QRLNotificationService m_notifications;

    bool need_service()
    {
        if (m_box)
            return true;
        m_app.notifications = std::make_unique<QRLNotifier>();
        m_box = std::make_unique<Box>();
        const QString error = m_box->start(m_app);
        if (!error.isEmpty()) {
            m_box.reset();
            qWarning().noquote() << error;
            return false;
        }
        // A file that stays on both sides, so that a test's clean-up never leaves a side empty
        // (the sync would then wait for the user).
        return m_box->write("keep.txt", "kept\n");
    }

    static bool settled(QRLFileSyncTask *task)
    {
        return QTest::qWaitFor(
            [task] {
                return !task->child_process() && task->state() != QRLFileSyncTask::State::Syncing;
            },
            WAIT_MS);
    }

    // Waits for a pass of the bridge that began after this call.
    static bool bridged(QRLBoxFileSync *sync, int after)
    {
        return QTest::qWaitFor(
            [sync, after] {
                return sync->git_bridge()->passes() > after && !sync->git_bridge()->busy();
            },
            WAIT_MS);
    }

    // Sync off and the bridge done, so that a test's clean-up races neither.
    static void stop(QRLBoxFileSync *sync)
    {
        sync->set_enabled(false);
        QVERIFY(settled(sync->file_sync_task()));
        QTRY_VERIFY_WITH_TIMEOUT(!sync->git_bridge()->busy(), WAIT_MS);
    }

    static QString rev(const QString &dir, const QString &ref, bool in_box = false)
    {
        return git(dir, {"rev-parse", "-q", "--verify", ref}, in_box).value_or(QString());
    }

    static void commit(const QString &dir, const QString &file, const QByteArray &content,
                       const QString &message, bool in_box = false)
    {
        QVERIFY(write_file(dir + '/' + file, content));
        if (in_box && ::getuid() == 0)
            QVERIFY(QProcess::execute("chown", {"-R", "quarlo:", dir}) == 0);
        QVERIFY(git(dir, {"add", file}, in_box));
        QVERIFY(git(dir, {"commit", "-q", "-m", message}, in_box));
    }

    // A repository whose objects and refs git itself finds whole, with no ref of a broken name.
    static bool intact(const QString &dir, bool in_box = false)
    {
        if (!git(dir, {"fsck", "--no-dangling", "--no-progress"}, in_box))
            return false;
        QDirIterator refs(dir + "/.git/refs", QDir::Files, QDirIterator::Subdirectories);
        while (refs.hasNext())
            if (refs.next().contains(QLatin1Char(' ')))
                return false;
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_notifications.start(), qPrintable(m_notifications.error()));
        m_app.timing.retry_delay = std::chrono::milliseconds(200);
        m_app.timing.sync_interval = std::chrono::hours(1);
        qrl_install_app(&m_app);
        install_settings_and_store();
    }
    void cleanupTestCase()
    {
        m_box.reset();
        m_app.notifications.reset();
        qrl_install_app(nullptr);
    }

    void plan_data()
    {
        QTest::addColumn<Side>("here");
        QTest::addColumn<Side>("box");
        QTest::addColumn<QRLGitBridgePlan::Seen>("seen");
        QTest::addColumn<QList<Step>>("steps");
        const QString p = QStringLiteral("proj");
        QTest::addRow("here only: the box gets it")
            << at("a") << NONE << QRLGitBridgePlan::Seen{} << QList<Step>{{p, Action::CreateInBox}};
        QTest::addRow("here only, no commit yet")
            << EMPTY << NONE << QRLGitBridgePlan::Seen{} << QList<Step>{};
        QTest::addRow("box only: this computer gets it")
            << NONE << at("b") << QRLGitBridgePlan::Seen{} << QList<Step>{{p, Action::CreateHere}};
        QTest::addRow("both, first pass") << at("a") << at("b") << QRLGitBridgePlan::Seen{}
                                          << QList<Step>{{p, Action::Fetch}, {p, Action::Push}};
        QTest::addRow("both, nothing new")
            << at("a") << at("b")
            << QRLGitBridgePlan::Seen{"a refs/heads/main\n", "b refs/heads/main\n"}
            << QList<Step>{};
        QTest::addRow("a commit in the box")
            << at("a") << at("c")
            << QRLGitBridgePlan::Seen{"a refs/heads/main\n", "b refs/heads/main\n"}
            << QList<Step>{{p, Action::Fetch}};
        QTest::addRow("a commit here")
            << at("c") << at("b")
            << QRLGitBridgePlan::Seen{"a refs/heads/main\n", "b refs/heads/main\n"}
            << QList<Step>{{p, Action::Push}};
        QTest::addRow("the box's repository has no commit")
            << at("a") << EMPTY << QRLGitBridgePlan::Seen{} << QList<Step>{{p, Action::Push}};
    }
    void plan()
    {
        QFETCH(Side, here);
        QFETCH(Side, box);
        QFETCH(QRLGitBridgePlan::Seen, seen);
        QFETCH(QList<Step>, steps);
        const QString p = QStringLiteral("proj");
        QCOMPARE(QRLGitBridgePlan::plan({{p, here, box}}, {{p, seen}}), steps);
    }

    // A folder holding a repository: after the first sync the box has one with the same history,
    // its branches and HEAD, and git works there; this computer has a remote for the box.
    void the_box_gets_the_repository()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLBoxFileSync *sync = file_sync_of(box.get());
        // The sync's task once it is switched on.
        const auto task = [sync] { return sync->file_sync_task(); };
        const QString here = sync->local_path() + "/proj";
        const QString there = m_box->workspace() + "/proj";
        QVERIFY(QDir().mkpath(here));
        QVERIFY(git(here, {"init", "-q"}));
        commit(here, "readme.md", "one\n", "first");
        QVERIFY(git(here, {"branch", "feature"}));
        commit(here, "readme.md", "two\n", "second");
        QVERIFY(write_file(here + "/draft.txt", "not committed\n"));

        const int passes = sync->git_bridge()->passes();
        sync->set_enabled(true);
        QVERIFY(bridged(sync, passes));
        QVERIFY(settled(task()));
        QCOMPARE(rev(there, "HEAD", true), rev(here, "HEAD"));
        QCOMPARE(rev(there, "feature", true), rev(here, "feature"));
        QCOMPARE(git(there, {"symbolic-ref", "HEAD"}, true), QStringLiteral("refs/heads/main"));
        // The index is HEAD's, so git sees just what is not committed.
        QCOMPARE(git(there, {"status", "--porcelain"}, true), QStringLiteral("?? draft.txt"));
        QVERIFY(intact(there, true));
        QCOMPARE(git(here, {"config", "--get", "remote.box.url"}).has_value(), true);
        QVERIFY2(sync->git_summary().contains("proj"), qPrintable(sync->git_summary()));

        stop(sync);
        QVERIFY(QDir(there).removeRecursively());
        QVERIFY(QDir(here).removeRecursively());
    }

    // Commits made on both sides while sync was paused: each side's branches stay as they were,
    // and each sees the other's commits under the other's name, whole.
    void commits_made_on_both_sides_travel_as_commits()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLBoxFileSync *sync = file_sync_of(box.get());
        // The sync's task once it is switched on.
        const auto task = [sync] { return sync->file_sync_task(); };
        const QString here = sync->local_path() + "/app";
        const QString there = m_box->workspace() + "/app";
        QVERIFY(QDir().mkpath(here));
        QVERIFY(git(here, {"init", "-q"}));
        commit(here, "main.c", "int main;\n", "start");
        int passes = sync->git_bridge()->passes();
        sync->set_enabled(true);
        QVERIFY(bridged(sync, passes));
        QVERIFY(settled(task()));
        stop(sync);

        // Paused: one commit on each side, on the same branch, and a staged change here.
        commit(here, "here.txt", "here\n", "made here");
        commit(there, "there.txt", "there\n", "made in the box", true);
        QVERIFY(write_file(here + "/staged.txt", "staged\n"));
        QVERIFY(git(here, {"add", "staged.txt"}));
        const QString here_main = rev(here, "main");
        const QString there_main = rev(there, "main", true);
        QVERIFY(here_main != there_main);

        passes = sync->git_bridge()->passes();
        sync->set_enabled(true);
        QVERIFY(settled(task()));
        QVERIFY(bridged(sync, passes));
        // git status in the box (as an editor runs it) rewrites the box's index only.
        QVERIFY(git(there, {"status", "--porcelain"}, true));
        passes = sync->git_bridge()->passes();
        sync->sync_now();
        QVERIFY(bridged(sync, passes));

        QCOMPARE(rev(here, "main"), here_main);
        QCOMPARE(rev(there, "main", true), there_main);
        QCOMPARE(rev(here, "refs/remotes/box/main"), there_main);
        QCOMPARE(rev(there, "refs/remotes/local/main", true), here_main);
        QCOMPARE(git(here, {"diff", "--cached", "--name-only"}), QStringLiteral("staged.txt"));
        QVERIFY(intact(here));
        QVERIFY(intact(there, true));
        // One git command shows the other side's commits.
        QCOMPARE(git(here, {"log", "-1", "--format=%s", "box/main"}),
                 QStringLiteral("made in the box"));
        QCOMPARE(git(there, {"log", "-1", "--format=%s", "local/main"}, true),
                 QStringLiteral("made here"));

        stop(sync);
        QVERIFY(QDir(there).removeRecursively());
        QVERIFY(QDir(here).removeRecursively());
    }

    // Only the box committed: its branch is ahead, and the files are already here, so
    // `git reset box/<branch>` takes the commits without touching a file.
    void a_commit_in_the_box_is_taken_here_with_one_command()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLBoxFileSync *sync = file_sync_of(box.get());
        // The sync's task once it is switched on.
        const auto task = [sync] { return sync->file_sync_task(); };
        const QString here = sync->local_path() + "/lib";
        const QString there = m_box->workspace() + "/lib";
        QVERIFY(QDir().mkpath(here));
        QVERIFY(git(here, {"init", "-q"}));
        commit(here, "lib.c", "one\n", "start");
        int passes = sync->git_bridge()->passes();
        sync->set_enabled(true);
        QVERIFY(bridged(sync, passes));
        QVERIFY(settled(task()));

        QVERIFY(write_file(there + "/lib.c", "two\n"));
        QVERIFY(write_file(there + "/new.c", "new\n"));
        if (::getuid() == 0)
            QVERIFY(QProcess::execute("chown", {"-R", "quarlo:", there}) == 0);
        QVERIFY(git(there, {"add", "-A"}, true));
        QVERIFY(git(there, {"commit", "-q", "-m", "made in the box"}, true));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(here + "/new.c"), QByteArray("new\n"), WAIT_MS);
        QVERIFY(settled(task()));
        passes = sync->git_bridge()->passes();
        sync->sync_now();
        QVERIFY(bridged(sync, passes));
        QVERIFY(git(here, {"merge-base", "--is-ancestor", "main", "box/main"}));
        QVERIFY(git(here, {"reset", "-q", "box/main"}));
        QCOMPARE(git(here, {"status", "--porcelain"}), QString());
        QCOMPARE(rev(here, "main"), rev(there, "main", true));

        stop(sync);
        QVERIFY(QDir(there).removeRecursively());
        QVERIFY(QDir(here).removeRecursively());
    }

    // Settings take effect at once: with the timer an hour away and nothing written since the
    // last run, only the change itself can start the run that acts on it.
    void a_change_of_the_settings_starts_a_run()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLBoxFileSync *sync = file_sync_of(box.get());
        // The sync's task once it is switched on.
        const auto task = [sync] { return sync->file_sync_task(); };
        const QStringList defaults = sync->ignores();
        sync->set_ignores(defaults + QStringList{"*.tmp"});
        sync->set_sync_git(false);
        QVERIFY(QDir().mkpath(sync->local_path() + "/tool"));
        QVERIFY(write_file(sync->local_path() + "/cache.tmp", "cache\n"));
        QVERIFY(git(sync->local_path() + "/tool", {"init", "-q"}));
        commit(sync->local_path() + "/tool", "tool.sh", "echo\n", "tool");
        sync->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_box->workspace() + "/tool/tool.sh"), WAIT_MS);
        QVERIFY(settled(task()));
        QVERIFY(!QFileInfo::exists(m_box->workspace() + "/cache.tmp"));
        QVERIFY(!QFileInfo::exists(m_box->workspace() + "/tool/.git"));

        sync->set_ignores(defaults);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(m_box->workspace() + "/cache.tmp"),
                                  QByteArray("cache\n"), WAIT_MS);
        sync->set_sync_git(true);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_box->workspace() + "/tool/.git"), WAIT_MS);
        QVERIFY(bridged(sync, sync->git_bridge()->passes() - 1));

        stop(sync);
        QVERIFY(QFile::remove(sync->local_path() + "/cache.tmp"));
        QVERIFY(QFile::remove(m_box->workspace() + "/cache.tmp"));
        QVERIFY(QDir(m_box->workspace() + "/tool").removeRecursively());
        QVERIFY(QDir(sync->local_path() + "/tool").removeRecursively());
    }

    // A repository made in the box comes here with its history; a branch switched in the box
    // while this computer has edits pending loses neither side's work.
    void the_box_repository_comes_here()
    {
        QVERIFY(need_service());
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLBoxFileSync *sync = file_sync_of(box.get());
        // The sync's task once it is switched on.
        const auto task = [sync] { return sync->file_sync_task(); };
        const QString here = sync->local_path() + "/server";
        const QString there = m_box->workspace() + "/server";
        QVERIFY(QDir().mkpath(there));
        if (::getuid() == 0)
            QVERIFY(QProcess::execute("chown", {"-R", "quarlo:", there}) == 0);
        QVERIFY(git(there, {"init", "-q"}, true));
        commit(there, "app.py", "print(1)\n", "made in the box", true);
        QVERIFY(git(there, {"branch", "other"}, true));

        const int passes = sync->git_bridge()->passes();
        sync->set_enabled(true);
        QVERIFY(settled(task()));
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(here + "/.git"),
                                  qPrintable(sync->git_summary() + " | " +
                                             task()->last_error_message().toString() + " | " +
                                             QFileInfo(here).absoluteFilePath() + " passes " +
                                             QString::number(sync->git_bridge()->passes())),
                                  WAIT_MS);
        QVERIFY(bridged(sync, passes));
        QCOMPARE(rev(here, "HEAD"), rev(there, "HEAD", true));
        QCOMPARE(rev(here, "other"), rev(there, "other", true));
        QCOMPARE(git(here, {"status", "--porcelain"}), QString());
        QVERIFY(intact(here));

        // Sync paused: an edit here, a branch switch with a commit in the box.
        stop(sync);
        QVERIFY(write_file(here + "/app.py", "print(2)  # here\n"));
        QVERIFY(git(there, {"checkout", "-q", "other"}, true));
        commit(there, "other.py", "other\n", "on other", true);
        sync->set_enabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(there + "/app.py"), QByteArray("print(2)  # here\n"),
                                  WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(read_file(here + "/other.py"), QByteArray("other\n"), WAIT_MS);
        QVERIFY(settled(task()));
        QCOMPARE(read_file(here + "/app.py"), QByteArray("print(2)  # here\n"));
        QCOMPARE(git(here, {"symbolic-ref", "HEAD"}), QStringLiteral("refs/heads/main"));
        QCOMPARE(git(there, {"symbolic-ref", "HEAD"}, true), QStringLiteral("refs/heads/other"));
        QVERIFY(intact(here));
        QVERIFY(intact(there, true));

        stop(sync);
        QVERIFY(QDir(there).removeRecursively());
        QVERIFY(QDir(here).removeRecursively());
    }
};

QRL_TEST_MAIN(TestGitBridge)
#include "tst_QRLGitBridge.moc"
