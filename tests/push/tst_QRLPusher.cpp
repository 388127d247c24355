// QRLPusher in an app signed in to the dev service: box changes made in the service reach the
// boxes the app holds, `connected` follows only what the connection reports, and notifications
// that do not fit change nothing.

#include "QRLApiTestFixture.h"
#include "QRLObserver.h"
#include "QRLPusher.h"

#include <QJsonDocument>
#include <QSignalSpy>

namespace {

// An upper limit for asynchronous steps. The QTRY macros return as soon as their condition holds,
// so only a failing run waits this long.
constexpr int wait_ms = 15000;

// Short waits between connection attempts, so that the test which drops the connection sees it
// return quickly. The other timing values keep their defaults.
QRLPusher::Timing fast_timing()
{
    QRLPusher::Timing timing;
    timing.backoff_initial = std::chrono::milliseconds(20);
    timing.backoff_max = std::chrono::milliseconds(200);
    return timing;
}

// Records the values an observed key path takes.
class Recorder : public QRLObserver
{
public:
    // One entry per notification, in order of arrival, so repeated notifications show up as extra
    // entries.
    QVariantList values;
    // The callback captures this recorder, which therefore has to stay in place while it observes.
    // The value held when watching starts is not recorded; the exact lists compared in the tests
    // rely on that.
    void watch(QObject *target, const QString &key_path)
    {
        observe(target, key_path,
                [this](const QVariant &value, const QRLChange &) { values << value; });
    }
};

} // namespace

// Qt Test runs the slots in the order they are declared, and they share one service, app and
// pusher. The pusher connected by the second slot is used by later ones, and tests that change a
// shared setting, token or connection put it back.
class TestQRLPusher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The order matters: the service must run before its host and push host can be read, the
    // settings are installed before the app is made, and the token is set before the two fetches
    // that need a signed-in user.
    void initTestCase()
    {
        QVERIFY2(service.start(), qPrintable(service.error()));
        settings = QRLApiTest::settings_for(service.host());
        settings.pusher_key = QRLDevService::push_key;
        settings.pusher_host = service.push_host();
        qrl_install_settings(settings);
        QRLApiTest::install_store(false);
        app = std::make_unique<QRLApiTestApp>();
        qrl_install_app(app.get());
        app->facade->oauth()->set_access_token(service.access_token());
        QRLApiTest::Completion user, boxes;
        app->user->fetch(user.handler());
        app->box_list->fetch(boxes.handler());
        // Both fetches run at the same time; each must complete exactly once, and errors are
        // looked at only after that.
        QTRY_VERIFY_WITH_TIMEOUT(user.calls == 1 && boxes.calls == 1, wait_ms);
        QVERIFY(!user.error && !boxes.error);
    }

    void becomes_ready_on_the_main_queue_then_connects()
    {
        pusher = std::make_unique<QRLPusher>(nullptr, fast_timing());
        // Construction only queues the configuration, so the pusher cannot be ready until the
        // event loop has run. The test calls connect() only after that.
        QVERIFY(!pusher->ready());
        QTRY_VERIFY_WITH_TIMEOUT(pusher->ready(), wait_ms);
        pusher->connect();
        QTRY_VERIFY_WITH_TIMEOUT(pusher->connected(), wait_ms);
    }

    void stays_unready_without_push_configuration()
    {
        // Works on a copy, so that the member keeps the full settings for restoring them below.
        QRLSettingsRecord unconfigured = settings;
        unconfigured.pusher_key.clear();
        qrl_install_settings(unconfigured);
        QRLPusher unready;
        QCoreApplication::processEvents(); // delivers the queued configuration
        // Restored before the first check, because a failing QVERIFY returns at once and would
        // leave the later tests without a push key.
        qrl_install_settings(settings);
        QVERIFY(!unready.ready());
        // On an unready pusher connect() must do nothing: even after the event loop has run, no
        // state has been reported and the string is still empty.
        unready.connect();
        QCoreApplication::processEvents();
        QVERIFY(unready.state().isEmpty());
    }

    void a_service_state_change_reaches_the_held_box()
    {
        const auto box = app->box_list->find_box_by_id(1);
        QVERIFY(box);
        QCOMPARE(box->state(), QRLBox::STATE_RUNNING);
        Recorder can_start, state_image;
        can_start.watch(box.get(), "can_start");
        state_image.watch(box.get(), "state_image");

        QVERIFY(service.set_box_state(1, "stopped"));
        QTRY_COMPARE_WITH_TIMEOUT(box->state(), QRLBox::STATE_STOPPED, wait_ms);
        // Exactly one entry in each list: a single state change has to notify each dependent key
        // path once, with its new value.
        QCOMPARE(can_start.values, QVariantList{true});
        QCOMPARE(state_image.values, QVariantList{"state-red"});
        // Puts box 1 back to running, the state this test expects at its start, and shows that a
        // second change arrives too.
        QVERIFY(service.set_box_state(1, "running"));
        QTRY_COMPARE_WITH_TIMEOUT(box->state(), QRLBox::STATE_RUNNING, wait_ms);
    }

    void connected_drops_and_returns_with_the_connection()
    {
        QList<bool> seen;
        const auto recording = QObject::connect(pusher.get(), &QRLPusher::connected_changed, this,
                                                [&] { seen << pusher->connected(); });
        QVERIFY(service.drop_push_connections());
        // Checking connected() alone could pass before the drop has been noticed, so a recorded
        // false is required as well.
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(false) && pusher->connected(), wait_ms);
        QObject::disconnect(recording);
        // A false has to come before the last true. With {false, false, true} the indexes are 0
        // and 2 and the check holds; with {true, false} they are 1 and 0 and it fails.
        QVERIFY(seen.indexOf(false) < seen.lastIndexOf(true));

        const auto box = app->box_list->find_box_by_id(2);
        // Shows that box changes arrive over the renewed connection, not just that the flag came
        // back.
        QVERIFY(service.set_box_state(2, "running"));
        QTRY_COMPARE_WITH_TIMEOUT(box->state(), QRLBox::STATE_RUNNING, wait_ms);
    }

    void notifications_that_do_not_fit_change_nothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        const QString box_update = "qrl:box_updated";
        QTest::addRow("unknown id") << box_update << R"({"box":{"id":999,"state":"terminated"}})";
        QTest::addRow("no box member") << box_update << R"({"id":1,"state":"terminated"})";
        QTest::addRow("box not an object") << box_update << R"({"box":1})";
        // The closing brace of the outer object is missing, so the text does not parse although
        // the box in it is complete.
        QTest::addRow("invalid JSON") << box_update << R"({"box":{"id":1,"state":"terminated"})";
        QTest::addRow("not an object") << box_update << R"([{"id":1,"state":"terminated"}])";
        // The message itself is valid for box 1, so only the unknown name can be the reason for
        // ignoring it.
        QTest::addRow("unknown name") << "qrl:box_removed"
                                      << R"({"box":{"id":1,"state":"terminated"}})";
    }

    void notifications_that_do_not_fit_change_nothing()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);
        const QStringList before = snapshot();
        // Handed straight to the pusher without the service, so any effect would already be
        // visible in the snapshot taken on the next line.
        pusher->pusher_did_notify(name, message);
        QCOMPARE(snapshot(), before);
    }

    void connected_is_true_only_for_connected_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("connected");
        QTest::addRow("connected") << "connected" << true;
        // "Connected" with a capital shows that the comparison is case-sensitive. The empty state
        // gets a readable row name.
        for (const char *state :
             {"connecting", "unavailable", "disconnected", "failed", "", "Connected"})
            QTest::addRow("%s", *state ? state : "empty") << QString(state) << false;
    }

    void connected_is_true_only_for_connected()
    {
        QFETCH(QString, state);
        QFETCH(bool, connected);
        QRLPusher local;
        // Starts from a true value, so that the rows expecting false test a real change. The spy
        // is created afterwards and counts only the second report.
        local.pusher_did_notify("qrl:pusher", "connected");
        QSignalSpy changed(&local, &QRLPusher::connected_changed);
        local.pusher_did_notify("qrl:pusher", state);
        QCOMPARE(local.connected(), connected);
        QCOMPARE(changed.size(), 1); // also when the value stays the same
    }

    void disconnect_leaves_connected_to_the_report_and_connect_reads_the_token_late()
    {
        QVERIFY(pusher->connected());
        // disconnect() does not touch the flag itself; it turns false when the connection reports
        // its new state, which needs the event loop.
        pusher->disconnect();
        QVERIFY(pusher->connected()); // only scheduled so far
        QTRY_VERIFY_WITH_TIMEOUT(!pusher->connected(), wait_ms);
        QCOMPARE(pusher->state(), QStringLiteral("disconnected"));

        // The token is read when the scheduled work runs, not when connect() is called.
        QRLOAuth *oauth = app->facade->oauth();
        const QString token = oauth->access_token();
        // The token is empty during the call to connect() and back before the event loop runs. A
        // token read inside the call would be the empty one.
        oauth->set_access_token(QString());
        pusher->connect();
        oauth->set_access_token(token);
        QTRY_VERIFY_WITH_TIMEOUT(pusher->connected(), wait_ms);
    }

    void a_late_report_reaches_nothing_after_destruction()
    {
        auto local = std::make_unique<QRLPusher>();
        // The shared pointer keeps the bridge alive past its pusher, as a report still under way
        // would. Destroying the pusher must clear the delegate.
        const std::shared_ptr<QRLPusher::Bridge> bridge = local->bridge();
        local.reset();
        QVERIFY(!bridge->delegate);
        const QStringList before = snapshot();
        // A well-formed update for box 1: if it still reached the app, the snapshot would show
        // "1:terminated".
        bridge->post_notification("qrl:box_updated", R"({"box":{"id":1,"state":"terminated"}})");
        QCOMPARE(snapshot(), before);
    }

private:
    // "id:state" of every held box.
    QStringList snapshot() const
    {
        // Entries follow the order of the list, for example "1:running", so an added, removed or
        // moved box also makes two snapshots differ.
        QStringList out;
        for (const auto &box : app->box_list->boxes())
            out << box->id().toString() + ':' + box->state();
        return out;
    }

    // Members are destroyed in reverse order: the pusher goes before the app, and the service that
    // both talk to goes last.
    QRLDevService service;
    QRLSettingsRecord settings;
    std::unique_ptr<QRLApiTestApp> app;
    std::unique_ptr<QRLPusher> pusher;
};

QRL_TEST_MAIN(TestQRLPusher)
#include "tst_QRLPusher.moc"
