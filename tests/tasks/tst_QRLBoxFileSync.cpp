#include "FileSyncFixture.h"
#include "QRLPreferences.h"
#include "QRLSettledRule.h"

#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>

using namespace FileSyncFixture;

// The rule: monitoring while file sync is on, the box runs and the app is connected. The runs it
// starts go to a server that accepts and never answers, so they stay in progress (no error, no
// retry) until the task is killed.
class TestBoxFileSync : public QObject
{
    Q_OBJECT

    App m_app;
    QTcpServer m_silent;

    std::unique_ptr<QRLBox> make_box(const QString &state = QRLBox::STATE_RUNNING)
    {
        return std::make_unique<QRLBox>(QJsonObject{{"id", 42},
                                                    {"name", "web"},
                                                    {"state", state},
                                                    {"host", "127.0.0.1"},
                                                    {"port", m_silent.serverPort()}});
    }
    static QString key() { return QRLPreferences::box_key(QRLPreferences::FileSyncEnabled, 5, 42); }
    static bool monitoring(QRLBox *box)
    {
        const QRLFileSyncTask *task = file_sync_of(box)->file_sync_task();
        return task && task->state() != QRLFileSyncTask::State::Idle;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_silent.listen(QHostAddress::LocalHost, 0));
        qrl_install_app(&m_app);
    }
    void cleanupTestCase() { qrl_install_app(nullptr); }
    void init() { install_settings_and_store(); }
    void cleanup()
    {
        m_app.manager.kill_all();
        m_app.connection.set_connected(true);
    }

    void nothing_stored_means_off()
    {
        const std::unique_ptr<QRLBox> box = make_box();
        QRLBoxFileSync *file_sync = file_sync_of(box.get());
        QVERIFY(file_sync);
        QCOMPARE(file_sync->box(), box.get());
        QCOMPARE(file_sync->enabled(), false);
        QCOMPARE(qrl_store()->read(key()), QVariant()); // the untouched default is not stored
        // Never switched on: no task, and the status and the folder all the same.
        QVERIFY(!file_sync->file_sync_task());
        QCOMPARE(file_sync->status().description(), "State: Disabled");
        QCOMPARE(file_sync->local_path(), QDir::homePath() + "/Quarlo/web");
        // Switched on it has its task, and keeps it when switched off.
        file_sync->set_enabled(true);
        QRLFileSyncTask *task = file_sync->file_sync_task();
        QVERIFY(task);
        QCOMPARE(task->local_path(), file_sync->local_path());
        file_sync->set_enabled(false);
        QCOMPARE(file_sync->file_sync_task(), task);
        QVERIFY(!monitoring(box.get()));
    }

    void the_stored_choice_is_kept_per_user_and_box()
    {
        qrl_store()->write(key(), true);
        const std::unique_ptr<QRLBox> box = make_box();
        QVERIFY(file_sync_of(box.get())->enabled());
        QTRY_VERIFY(monitoring(box.get()));

        file_sync_of(box.get())->set_enabled(false);
        QCOMPARE(qrl_store()->read(key()), QVariant(false));
        QVERIFY(!monitoring(box.get()));

        // Without a signed-in user nothing is read or written.
        m_app.user.set_id(QVariant());
        const std::unique_ptr<QRLBox> other = make_box();
        QCOMPARE(file_sync_of(other.get())->file_sync_enabled_key(), QString());
        file_sync_of(other.get())->set_enabled(true);
        QCOMPARE(qrl_store()->read(key()), QVariant(false));
        m_app.user.set_id(QVariant(qlonglong(5)));
    }

    void monitoring_needs_all_three_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("connection");
        QTest::addColumn<bool>("monitoring");
        QTest::addRow("all three") << true << "running"
                                   << "up" << true;
        QTest::addRow("switched off") << false << "running"
                                      << "up" << false;
        QTest::addRow("box stopped") << true << "stopped"
                                     << "up" << false;
        QTest::addRow("box removed") << true << "removed"
                                     << "up" << false;
        QTest::addRow("Running in capitals") << true << "Running"
                                             << "up" << false;
        // A blip of the service is ridden out; signing out is not.
        QTest::addRow("service not reachable") << true << "running"
                                               << "unreachable" << true;
        QTest::addRow("signed out") << true << "running"
                                    << "signed out" << false;
    }
    void monitoring_needs_all_three()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, state);
        QFETCH(QString, connection);
        QFETCH(bool, monitoring);

        // Reached by switching each input in turn, from a monitoring box.
        const std::unique_ptr<QRLBox> box = make_box();
        QRLBoxFileSync *file_sync = file_sync_of(box.get());
        file_sync->set_enabled(true);
        QTRY_VERIFY(this->monitoring(box.get()));
        file_sync->set_enabled(enabled);
        box->set_state(state);
        m_app.connection.set_connected(connection == "up", connection != "signed out");
        QCOMPARE(this->monitoring(box.get()), monitoring);
    }

    void coming_back_monitors_again_with_a_new_run()
    {
        const std::unique_ptr<QRLBox> box = make_box();
        QRLBoxFileSync *file_sync = file_sync_of(box.get());
        file_sync->set_enabled(true);
        QRLFileSyncTask *task = file_sync->file_sync_task();
        QTRY_VERIFY_WITH_TIMEOUT(task->child_process(), WAIT_MS);
        task->kill(); // ends the run and monitoring
        QCOMPARE(task->state(), QRLFileSyncTask::State::Idle);

        m_app.connection.set_connected(false, false); // signed out
        box->set_state(QRLBox::STATE_STOPPED);
        QVERIFY(!monitoring(box.get()));
        box->set_state(QRLBox::STATE_RUNNING);
        QVERIFY(!monitoring(box.get()));
        m_app.connection.set_connected(true);
        // Monitoring again once the inputs have settled, and at once a first run.
        QTRY_VERIFY(monitoring(box.get()));
        QTRY_VERIFY_WITH_TIMEOUT(task->child_process(), WAIT_MS);
        QCOMPARE(task->state(), QRLFileSyncTask::State::Syncing);
    }

    void the_same_value_again_does_nothing()
    {
        const std::unique_ptr<QRLBox> box = make_box();
        QRLBoxFileSync *file_sync = file_sync_of(box.get());
        file_sync->set_enabled(true);
        QTRY_VERIFY(monitoring(box.get()));
        QSignalSpy states(file_sync->file_sync_task(), &QRLFileSyncTask::state_changed);
        file_sync->set_enabled(true);
        box->set_state(QRLBox::STATE_RUNNING);
        m_app.connection.set_connected(true);
        QTest::qWait(int(QRLSettledRule::SETTLE.count()) * 3);
        QCOMPARE(states.size(), 0);
    }

    // A flood of box updates (running and stopped alternating, as thousands of push frames a
    // second bring them) stops monitoring at once and starts it once, for the state the flood
    // ends in.
    void a_flood_of_box_updates_monitors_once_data()
    {
        QTest::addColumn<QString>("last");
        QTest::addColumn<int>("starts");
        QTest::addRow("ends running") << QRLBox::STATE_RUNNING << 1;
        QTest::addRow("ends stopped") << QRLBox::STATE_STOPPED << 0;
    }
    void a_flood_of_box_updates_monitors_once()
    {
        QFETCH(QString, last);
        QFETCH(int, starts);
        const std::unique_ptr<QRLBox> box = make_box();
        QRLBoxFileSync *file_sync = file_sync_of(box.get());
        file_sync->set_enabled(true);
        QRLFileSyncTask *task = file_sync->file_sync_task();
        QTRY_VERIFY(monitoring(box.get()));

        int started = 0;
        const QObject counting; // ends the counting with this test
        connect(task, &QRLFileSyncTask::state_changed, &counting, [task, &started] {
            started += task->state() == QRLFileSyncTask::State::Monitoring;
        });
        for (int i = 0; i < 2000; ++i) {
            box->set_state(QRLBox::STATE_STOPPED);
            QVERIFY(!monitoring(box.get())); // at once
            box->set_state(QRLBox::STATE_RUNNING);
            if (i % 100 == 0)
                QCoreApplication::processEvents(); // the flood spans turns of the event loop
        }
        box->set_state(last);
        QTRY_COMPARE(monitoring(box.get()), starts > 0);
        QTest::qWait(int(QRLSettledRule::SETTLE.count()) * 3);
        QCOMPARE(started, starts);
    }
};

QRL_TEST_MAIN(TestBoxFileSync)
#include "tst_QRLBoxFileSync.moc"
