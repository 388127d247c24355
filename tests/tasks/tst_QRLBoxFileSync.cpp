#include "FileSyncFixture.h"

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
    static QString key() { return QStringLiteral("user:5:box:42:file_sync_enabled"); }
    static bool monitoring(QRLBox *box)
    {
        return file_sync_of(box)->file_sync_task()->state() != QRLFileSyncTask::STATE_IDLE;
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
        QCOMPARE(QRLStore()->read(key()), QVariant(false));
        QVERIFY(!monitoring(box.get()));
        QCOMPARE(file_sync->file_sync_task()->state_description(), "State: Disabled");
    }

    void the_stored_choice_is_kept_per_user_and_box()
    {
        QRLStore()->write(key(), true);
        const std::unique_ptr<QRLBox> box = make_box();
        QVERIFY(file_sync_of(box.get())->enabled());
        QVERIFY(monitoring(box.get()));

        file_sync_of(box.get())->set_enabled(false);
        QCOMPARE(QRLStore()->read(key()), QVariant(false));
        QVERIFY(!monitoring(box.get()));

        // Without a signed-in user nothing is read or written.
        m_app.user.set_id(QVariant());
        const std::unique_ptr<QRLBox> other = make_box();
        QCOMPARE(file_sync_of(other.get())->file_sync_enabled_key(), QString());
        file_sync_of(other.get())->set_enabled(true);
        QCOMPARE(QRLStore()->read(key()), QVariant(false));
        m_app.user.set_id(QVariant(qlonglong(5)));
    }

    void monitoring_needs_all_three_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("monitoring");
        QTest::addRow("all three") << true << "running" << true << true;
        QTest::addRow("switched off") << false << "running" << true << false;
        QTest::addRow("box stopped") << true << "stopped" << true << false;
        QTest::addRow("box removed") << true << "removed" << true << false;
        QTest::addRow("Running in capitals") << true << "Running" << true << false;
        QTest::addRow("not connected") << true << "running" << false << false;
    }
    void monitoring_needs_all_three()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, state);
        QFETCH(bool, connected);
        QFETCH(bool, monitoring);

        // Reached by switching each input in turn, from a monitoring box.
        const std::unique_ptr<QRLBox> box = make_box();
        QRLBoxFileSync *file_sync = file_sync_of(box.get());
        file_sync->set_enabled(true);
        QVERIFY(this->monitoring(box.get()));
        file_sync->set_enabled(enabled);
        box->set_state(state);
        m_app.connection.set_connected(connected);
        QCOMPARE(this->monitoring(box.get()), monitoring);
    }

    void coming_back_monitors_again_with_a_new_run()
    {
        const std::unique_ptr<QRLBox> box = make_box();
        QRLBoxFileSync *file_sync = file_sync_of(box.get());
        QRLFileSyncTask *task = file_sync->file_sync_task();
        file_sync->set_enabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(task->child_process(), WAIT_MS);
        task->kill(); // ends the run and monitoring
        QCOMPARE(task->state(), QRLFileSyncTask::STATE_IDLE);

        m_app.connection.set_connected(false);
        box->set_state(QRLBox::STATE_STOPPED);
        QVERIFY(!monitoring(box.get()));
        box->set_state(QRLBox::STATE_RUNNING);
        QVERIFY(!monitoring(box.get()));
        m_app.connection.set_connected(true);
        QCOMPARE(task->state(), QRLFileSyncTask::STATE_MONITORING);
        QTRY_VERIFY_WITH_TIMEOUT(task->child_process(), WAIT_MS); // a first run at once
        QCOMPARE(task->state(), QRLFileSyncTask::STATE_SYNCING);
    }

    void the_same_value_again_does_nothing()
    {
        const std::unique_ptr<QRLBox> box = make_box();
        QRLBoxFileSync *file_sync = file_sync_of(box.get());
        file_sync->set_enabled(true);
        QSignalSpy states(file_sync->file_sync_task(), &QRLFileSyncTask::state_changed);
        file_sync->set_enabled(true);
        box->set_state(QRLBox::STATE_RUNNING);
        m_app.connection.set_connected(true);
        QCOMPARE(states.size(), 0);
    }
};

QRL_TEST_MAIN(TestBoxFileSync)
#include "tst_QRLBoxFileSync.moc"
