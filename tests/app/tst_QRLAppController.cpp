// The controller as the app runs it, against the dev service: what it fetches and in which order,
// how it follows the session, the push channel and the user's key, and how it ends.
#include "../api/QRLApiTestFixture.h"
#include "QRLAppController.h"
#include "QRLAppTestFixture.h"
#include "QRLBox.h"
#include "QRLDelayingProxy.h"
#include "QRLKeychain.h"
#include "QRLPublicKeyCollection.h"
#include "QRLPusher.h"
#include "QRLSSHKeyPair.h"
#include "QRLTask.h"
#include "QRLTaskManager.h"
#include "QRLWakeMonitor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QMessageBox>
#include <QRegularExpression>
#include <csignal>

using namespace QRLApiTest;

namespace {

// A task whose child sleeps until it is killed.
class SleepTask : public QRLTask
{
protected:
    std::unique_ptr<QRLChildProcess> initialize_child_process() override
    {
        return std::make_unique<QRLChildProcess>(QStringLiteral("/bin/sleep"),
                                                 QStringList{QStringLiteral("600")});
    }
};

qint64 millis(const QJsonValue &entry)
{
    return QDateTime::fromString(entry[QStringLiteral("time")].toString(), Qt::ISODateWithMs)
        .toMSecsSinceEpoch();
}

// Gaps between consecutive requests, in ms.
QList<qint64> gaps_between(const QJsonArray &requests)
{
    QList<qint64> gaps;
    for (int i = 1; i < requests.size(); ++i)
        gaps << millis(requests[i]) - millis(requests[i - 1]);
    return gaps;
}

// Presses the first button of any modal alert while it lives, as a user would.
class AlertDismisser
{
public:
    AlertDismisser()
    {
        m_timer.setInterval(50);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                texts << box->text();
                box->buttons().first()->click();
            }
        });
        m_timer.start();
    }
    QStringList texts;

private:
    QTimer m_timer;
};

QStringList api_paths(QRLDevService &service)
{
    QStringList paths;
    for (const QJsonValue &entry : service.request_log()) {
        const QString path = entry[QStringLiteral("path")].toString();
        if (path.startsWith(QLatin1String("/api/v0/")))
            paths << path.mid(7);
    }
    return paths;
}

} // namespace

class TestAppController : public QObject
{
    Q_OBJECT

    QRLDevService service;
    std::shared_ptr<QStringList> calls;
    std::unique_ptr<QRLAppController> controller;
    int terminated = 0; // times the controller ended the app

    // Settings pointing at the service (push and analytics included) and a fresh store. The API
    // may be reached through another host (a proxy in front of the service).
    void configure(const QString &api_host = QString())
    {
        QRLSettingsRecord settings = settings_for(api_host.isEmpty() ? service.host() : api_host);
        settings.pusher_key = QRLDevService::push_key;
        settings.pusher_host = service.push_host();
        settings.mixpanel_token = QRLDevService::analytics_token;
        settings.mixpanel_host = service.host();
        qrl_install_settings(settings);
        install_store(true);
    }

    // Leaves a token in the keychain, as an earlier sign-in does.
    void store_session()
    {
        QRLAPI api;
        Completion done;
        api.sign_in(QStringLiteral("demo"), QStringLiteral("demo"), done.handler());
        QTRY_COMPARE_WITH_TIMEOUT(done.calls, 1, 15000);
        QVERIFY(!done.error);
    }

    void launch(QRLAppController::Intervals intervals)
    {
        service.clear_request_log();
        service.clear_analytics_events();
        calls = std::make_shared<QStringList>();
        terminated = 0;
        controller = std::make_unique<QRLAppController>(
            std::make_unique<QRLRecordingInterfaceFactory>(calls), intervals,
            [this] { ++terminated; });
    }

    // Signed in from the keychain (which answers after the controller's construction) and the
    // push channel subscribed with the user's boxes fetched.
    void launch_connected(QRLAppController::Intervals intervals)
    {
        launch(intervals);
        QTRY_VERIFY_WITH_TIMEOUT(controller->api()->signed_in(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), 15000);
    }

    bool signed_in_event_sent()
    {
        for (const QJsonValue &event : service.analytics_events())
            if (event[QStringLiteral("event")] == QStringLiteral("Mac App Signed In"))
                return true;
        return false;
    }

    static QRLAppController::Intervals fast()
    {
        QRLAppController::Intervals intervals;
        intervals.retry_request = std::chrono::milliseconds(200);
        intervals.boxes_fetching = std::chrono::milliseconds(500);
        intervals.job_processing = std::chrono::milliseconds(200);
        return intervals;
    }

    // The user's box with that id as the app holds it.
    std::shared_ptr<QRLBox> box(qint64 id) { return controller->boxes()->find_box_by_id(id); }

private Q_SLOTS:
    void initTestCase() { QVERIFY2(service.start(), qPrintable(service.error())); }

    void init() { configure(); }

    void cleanup()
    {
        controller.reset();
        QDir(QRLSSHKeyPair::ssh_path()).removeRecursively();
    }

    void start_without_stored_token_shows_welcome_and_fetches_nothing()
    {
        launch(fast());
        QCOMPARE(*calls, QStringList{QStringLiteral("welcome:show")});
        QVERIFY(!controller->api()->signed_in());
        QTest::qWait(500);
        QCOMPARE(api_paths(service), QStringList());
        QCOMPARE(*calls, QStringList{QStringLiteral("welcome:show")});
    }

    void start_with_stored_token_fetches_user_then_keys_and_boxes_and_polls()
    {
        store_session();
        launch(fast());
        // The keychain answers without holding up the start; nothing is shown until it has.
        QTRY_VERIFY_WITH_TIMEOUT(controller->api()->signed_in(), 15000);
        // (the key-pair prompt of a user without a key may come right after)
        QTRY_COMPARE(calls->filter(QRegularExpression(QStringLiteral("^(menu|welcome):"))),
                     QStringList{QStringLiteral("menu:setup")});

        QTRY_VERIFY_WITH_TIMEOUT(requests_to(service, QStringLiteral("/api/v0/boxes")).size() >= 3,
                                 15000);
        const QStringList paths = api_paths(service);
        QCOMPARE(paths.first(), QStringLiteral("/user"));
        QVERIFY(paths.indexOf(QStringLiteral("/public_keys")) > 0);
        QVERIFY(paths.indexOf(QStringLiteral("/boxes")) > 0);
        // Each poll starts one interval after the previous one ended.
        const QJsonArray polls = requests_to(service, QStringLiteral("/api/v0/boxes"));
        for (int i = 1; i < polls.size(); ++i)
            QVERIFY2(millis(polls[i]) - millis(polls[i - 1]) >= 450,
                     qPrintable(QStringLiteral("poll %1 came too early").arg(i)));
        QCOMPARE(controller->boxes()->count(), 3);

        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), 15000);
        bool signed_in_event = false;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonValue &event : service.analytics_events())
                    if (event[QStringLiteral("event")] == QStringLiteral("Mac App Signed In"))
                        signed_in_event = event[QStringLiteral("token_ok")].toBool();
                return signed_in_event;
            }(),
            10000);
    }

    void current_user_fetch_is_retried_until_it_succeeds()
    {
        store_session();
        QVERIFY(service.fail_next_requests(3, 500, QStringLiteral("/api/v0/user")));
        launch(fast());
        QTRY_VERIFY_WITH_TIMEOUT(api_paths(service).contains(QStringLiteral("/boxes")), 15000);
        const QStringList paths = api_paths(service);
        QCOMPARE(paths.mid(0, 4), QStringList(4, QStringLiteral("/user")));
        QCOMPARE(paths.count(QStringLiteral("/user")), 4);
        const QJsonArray users = requests_to(service, QStringLiteral("/api/v0/user"));
        for (int i = 1; i < users.size(); ++i)
            QVERIFY(millis(users[i]) - millis(users[i - 1]) >= 150);
        QTRY_VERIFY(controller->current_user()->id().isValid());
    }

    void revoked_token_signs_out()
    {
        store_session();
        launch(fast());
        QTRY_VERIFY_WITH_TIMEOUT(controller->boxes()->count() == 3, 15000);
        QVERIFY(service.revoke_tokens(QStringLiteral("demo")) > 0);

        QTRY_VERIFY_WITH_TIMEOUT(!controller->api()->signed_in(), 15000);
        // (the key-pair prompt of a user without a key may come in between)
        QTRY_COMPARE(calls->filter(QRegularExpression(QStringLiteral("^(menu|welcome):")))
                         .join(QLatin1Char(',')),
                     QStringLiteral("menu:setup,menu:teardown,welcome:show"));
        QVERIFY(controller->api()->oauth()->access_token().isNull());
        QCOMPARE(controller->boxes()->count(), 0);
        QVERIFY(!controller->current_user()->id().isValid());
        QVERIFY(!controller->connected());
        // The keychain item is gone: a new start finds no session.
        QRLAPI fresh;
        QVERIFY(!fresh.sign_in_with_keychain());
    }

    void push_updates_reach_the_held_boxes()
    {
        store_session();
        QRLAppController::Intervals slow_polls = fast();
        slow_polls.boxes_fetching =
            std::chrono::seconds(600); // only the push channel can bring the change
        launch(slow_polls);
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), 15000);
        const std::shared_ptr<QRLBox> api_box = box(2);
        QVERIFY(api_box);
        QCOMPARE(api_box->state(), QStringLiteral("stopped"));

        QVERIFY(service.set_box_state(2, QStringLiteral("running")));
        QTRY_COMPARE_WITH_TIMEOUT(api_box->state(), QStringLiteral("running"), 10000);
        QCOMPARE(box(2), api_box); // the same object, updated in place

        // A dropped channel makes the app not connected until the channel is back (which can
        // take only milliseconds: the values are recorded, not polled).
        QList<bool> seen;
        QRLObserver watcher;
        watcher.observe(
            controller.get(), QStringLiteral("connected"),
            [&seen](const QVariant &value, const QRLChange &) { seen << value.toBool(); });
        QVERIFY(service.drop_push_connections());
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(false), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), 15000);
        watcher.stop_observing_all();
        // The reconnect asked for the list once (changes announced meanwhile were missed); the
        // next change comes through the channel again.
        QTRY_COMPARE_WITH_TIMEOUT(requests_to(service, QStringLiteral("/api/v0/boxes")).size(), 2,
                                  10000);
        QVERIFY(service.set_box_state(2, QStringLiteral("stopped")));
        QTRY_COMPARE_WITH_TIMEOUT(api_box->state(), QStringLiteral("stopped"), 10000);
        QCOMPARE(requests_to(service, QStringLiteral("/api/v0/boxes")).size(), 2);
    }

    // The service goes away and comes back on its ports: the boxes stay listed (the same
    // objects) while it is gone, and afterwards the polls and the push channel bring its
    // changes again.
    void a_restarted_service_is_followed_again()
    {
        store_session();
        launch(fast());
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(controller->boxes()->count(), 3, 15000);
        const QList<std::shared_ptr<QRLBox>> held = controller->boxes()->boxes();
        int removals = 0;
        QRLObserver watcher;
        watcher.observe(controller->boxes(), QStringLiteral("content"),
                        [&removals](const QVariant &, const QRLChange &change) {
                            removals += change.kind == QRLChange::Removal;
                        });

        service.stop();
        QTRY_VERIFY_WITH_TIMEOUT(controller->boxes()->last_fetch_error(), 15000);
        QVERIFY(!controller->connected());
        QVERIFY(controller->api()->signed_in());
        QCOMPARE(controller->boxes()->boxes(), held);

        QVERIFY2(service.restart_on_same_ports(), qPrintable(service.error()));
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), 60000);
        QCOMPARE(controller->boxes()->boxes(), held);
        QCOMPARE(removals, 0);
        QVERIFY(controller->api()->signed_in());
        // (connected: the push channel is subscribed again and the last poll went through)
        QVERIFY(service.set_box_state(2, QStringLiteral("suspended")));
        QTRY_COMPARE_WITH_TIMEOUT(box(2)->state(), QStringLiteral("suspended"), 15000);
        QVERIFY(held.contains(box(2)));
        const qint64 made = service.create_box(QStringLiteral("demo"), QStringLiteral("late"))
                                .value(QStringLiteral("id"))
                                .toInteger();
        QVERIFY(made > 0);
        QTRY_VERIFY_WITH_TIMEOUT(box(made), 15000);
        watcher.stop_observing_all();
        QVERIFY(service.delete_box(made));
        QVERIFY(service.set_box_state(2, QStringLiteral("stopped")));
    }

    // A box list with one element that is not an object is still the service's list: the app
    // stays connected throughout (so no tunnel or sync stops) and keeps the same boxes.
    void a_box_list_with_a_bad_element_keeps_the_app_connected()
    {
        store_session();
        launch_connected(fast());
        QTRY_COMPARE_WITH_TIMEOUT(controller->boxes()->count(), 3, 15000);
        const QList<std::shared_ptr<QRLBox>> held = controller->boxes()->boxes();
        QList<bool> seen;
        QRLObserver watcher;
        watcher.observe(
            controller.get(), QStringLiteral("connected"),
            [&seen](const QVariant &value, const QRLChange &) { seen << value.toBool(); });

        const QRLDevService::Reply list =
            service.api("GET", QStringLiteral("/boxes"), service.access_token());
        QJsonArray boxes = list.json.value(QStringLiteral("boxes")).toArray();
        QCOMPARE(boxes.size(), 3);
        boxes.insert(1, QStringLiteral("not a box"));
        const qsizetype asked = requests_to(service, QStringLiteral("/api/v0/boxes")).size();
        QVERIFY(service.fail_next_requests(
            1, 200, QStringLiteral("/api/v0/boxes"),
            QJsonDocument(QJsonObject{{"boxes", boxes}}).toJson(QJsonDocument::Compact)));
        // The bad answer and the next poll after it.
        QTRY_VERIFY_WITH_TIMEOUT(
            requests_to(service, QStringLiteral("/api/v0/boxes")).size() >= asked + 2, 15000);
        watcher.stop_observing_all();
        QCOMPARE(seen, QList<bool>());
        QVERIFY(controller->connected());
        QVERIFY(!controller->boxes()->last_fetch_error());
        QCOMPARE(controller->boxes()->boxes(), held);
    }

    // A refused signing answer after a dropped channel: the answers a later try can pass are
    // tried again and the channel comes back by itself; a refusal of this channel (403) is
    // tried again after the next poll the service answers; a refused token ends the session.
    void push_after_a_refused_signing_answer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("gives_up"); // the channel reports `failed` first
        QTest::addColumn<bool>("signs_out");
        QTest::addRow("429 too many requests") << 429 << false << false;
        QTest::addRow("503 unavailable") << 503 << false << false;
        QTest::addRow("404 not routed yet") << 404 << false << false;
        QTest::addRow("403 not this channel, back with the next poll") << 403 << true << false;
        QTest::addRow("401 token refused") << 401 << true << true;
    }

    void push_after_a_refused_signing_answer()
    {
        QFETCH(int, status);
        QFETCH(bool, gives_up);
        QFETCH(bool, signs_out);
        store_session();
        launch_connected(fast());
        QStringList states;
        QRLObserver watcher;
        watcher.observe(
            controller->pusher(), QStringLiteral("state"),
            [&states](const QVariant &value, const QRLChange &) { states << value.toString(); });

        QVERIFY(service.fail_next_requests(1, status, QStringLiteral("/pusher/auth")));
        QVERIFY(service.drop_push_connections());
        if (signs_out) {
            QTRY_VERIFY_WITH_TIMEOUT(calls->contains(QStringLiteral("welcome:show")), 15000);
            QVERIFY(!controller->api()->signed_in());
            QVERIFY(controller->api()->oauth()->access_token().isNull());
            QVERIFY(!controller->connected());
            QCOMPARE(terminated, 0);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(states.size() >= 2 && controller->connected(), 15000);
            QVERIFY(controller->api()->signed_in());
        }
        QCOMPARE(states.contains(QStringLiteral("failed")), gives_up);
        watcher.stop_observing_all();
    }

    // Answers held on the way (a slow network) while the user signs out: what they bring
    // belongs to the session that asked and changes nothing once it has ended.
    void answers_for_an_ended_session_change_nothing_data()
    {
        QTest::addColumn<QString>("asked");   // sign out once this request reached the service
        QTest::addColumn<bool>("user_known"); // the user was fetched before signing out
        QTest::addRow("the user") << "/api/v0/user" << false;
        QTest::addRow("the boxes and keys") << "/api/v0/boxes" << true;
    }

    void answers_for_an_ended_session_change_nothing()
    {
        QFETCH(QString, asked);
        QFETCH(bool, user_known);
        QRLDelayingProxy proxy;
        QVERIFY(proxy.start(service.http_port()));
        configure(proxy.host());
        store_session();
        proxy.set_delay(std::chrono::seconds(4));
        launch(fast());
        QTRY_VERIFY_WITH_TIMEOUT(!requests_to(service, asked).isEmpty(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(
            !requests_to(service, QStringLiteral("/api/v0/public_keys")).isEmpty() || !user_known,
            15000);
        QCOMPARE(controller->current_user()->id().isValid(), user_known);
        QTRY_VERIFY_WITH_TIMEOUT(proxy.pending_bytes() > 0, 15000); // answers on their way

        controller->sign_out();
        QTRY_VERIFY_WITH_TIMEOUT(calls->contains(QStringLiteral("welcome:show")), 15000);
        const qsizetype shown = calls->size();
        // Every held answer is handed on, and the app has had time to act on them.
        QTRY_VERIFY_WITH_TIMEOUT(
            proxy.pending_bytes() == 0 && requests_to(service, asked).size() == 1, 15000);
        QTest::qWait(3000);

        QVERIFY(!controller->api()->signed_in());
        QVERIFY(!controller->current_user()->id().isValid());
        QCOMPARE(controller->boxes()->count(), 0);
        QCOMPARE(controller->public_keys()->count(), 0);
        QCOMPARE(calls->mid(shown), QStringList()); // no key window, no menu
        QVERIFY(!calls->join(' ').contains(QLatin1String("keypair")));
        if (!user_known)
            QVERIFY(!signed_in_event_sent());
        // Nothing went on asking for the user who left.
        QCOMPARE(requests_to(service, QStringLiteral("/api/v0/boxes")).size(), user_known ? 1 : 0);
        controller.reset();
    }

    // The token removed from the keyring by hand (secret-tool clear) before signing out: there
    // is nothing left to delete, and sign-out ends the session like any other.
    void sign_out_with_the_keychain_item_gone()
    {
        QRLSSHKeyPair pair;
        const QString public_key = pair.generate();
        QVERIFY(!public_key.isEmpty());
        QCOMPARE(service
                     .api("POST", QStringLiteral("/public_keys"), service.access_token(),
                          {{QStringLiteral("public_key[key]"), public_key}})
                     .status,
                 201);
        store_session();
        launch_connected(fast());
        QTRY_VERIFY_WITH_TIMEOUT(controller->public_keys()->count() > 0, 15000);
        const QString keychain = qrl_settings().keychain_service_name;
        QVERIFY(!QRLKeychain::remove(keychain, QStringLiteral("demo")).error);

        AlertDismisser alerts;
        controller->sign_out();
        QTRY_VERIFY_WITH_TIMEOUT(calls->contains(QStringLiteral("welcome:show")), 15000);
        QTest::qWait(300);
        QCOMPARE(alerts.texts, QStringList());
        QCOMPARE(terminated, 0);
        QVERIFY(!controller->api()->signed_in());
        QVERIFY(controller->api()->oauth()->access_token().isNull());
        // The session's data goes with it.
        QCOMPARE(controller->boxes()->count(), 0);
        QCOMPARE(controller->public_keys()->count(), 0);
        QVERIFY(!controller->current_user()->id().isValid());
        QVERIFY(!controller->connected());
    }

    // Signed out and in again while a poll is pending: the old chain ends, so the boxes are
    // polled once per interval, not twice.
    void a_new_sign_in_leaves_one_poll_chain()
    {
        store_session();
        QRLAppController::Intervals intervals = fast();
        intervals.boxes_fetching = std::chrono::milliseconds(1500);
        launch_connected(intervals);
        QTRY_VERIFY_WITH_TIMEOUT(requests_to(service, QStringLiteral("/api/v0/boxes")).size() >= 2,
                                 15000);

        controller->sign_out();
        Completion signed_in;
        controller->api()->sign_in(QStringLiteral("demo"), QStringLiteral("demo"),
                                   signed_in.handler());
        QTRY_COMPARE_WITH_TIMEOUT(signed_in.calls, 1, 15000);
        QVERIFY(!signed_in.error);
        QTRY_VERIFY_WITH_TIMEOUT(controller->current_user()->id().isValid(), 15000);
        QVERIFY(service.clear_request_log());
        QTest::qWait(6000);
        const QJsonArray polls = requests_to(service, QStringLiteral("/api/v0/boxes"));
        QVERIFY2(polls.size() >= 2 && polls.size() <= 5,
                 qPrintable(QStringLiteral("%1 polls in 6 s").arg(polls.size())));
        for (const qint64 gap : gaps_between(polls))
            QVERIFY2(gap >= 1400, qPrintable(QStringLiteral("polls %1 ms apart").arg(gap)));
    }

    // `connected` needs the last poll to have gone through, not only the push channel.
    void a_failed_poll_is_not_connected_while_push_is()
    {
        store_session();
        launch_connected(fast());
        QList<bool> seen;
        QRLObserver watcher;
        watcher.observe(
            controller.get(), QStringLiteral("connected"),
            [&seen](const QVariant &value, const QRLChange &) { seen << value.toBool(); });
        QVERIFY(service.fail_next_requests(1, 500, QStringLiteral("/api/v0/boxes")));
        QTRY_VERIFY_WITH_TIMEOUT(controller->boxes()->last_fetch_error(), 15000);
        QVERIFY(controller->pusher()->connected());
        QVERIFY(!controller->connected());
        QCOMPARE(seen.first(), false);
        // The next poll goes through: connected again, with the channel never dropped.
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), 15000);
        QCOMPARE(seen, (QList<bool>{false, true}));
        watcher.stop_observing_all();
    }

    // The service answers again or the machine woke: the box list is asked for at once, not at
    // the next turn of the poll, and once.
    void a_push_reconnect_or_a_wake_polls_at_once_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addRow("push channel reconnected") << "push";
        QTest::addRow("machine woke") << "wake";
    }
    void a_push_reconnect_or_a_wake_polls_at_once()
    {
        QFETCH(QString, event);
        const QString boxes = QStringLiteral("/api/v0/boxes");
        store_session();
        QRLAppController::Intervals intervals = fast();
        intervals.boxes_fetching = std::chrono::seconds(120);
        launch_connected(intervals);
        QTRY_VERIFY_WITH_TIMEOUT(!requests_to(service, boxes).isEmpty(), 15000);
        QTest::qWait(500);
        service.clear_request_log();

        if (event == QLatin1String("push"))
            QVERIFY(service.drop_push_connections());
        else
            Q_EMIT QRLWakeMonitor::instance()->resumed();
        QTRY_COMPARE_WITH_TIMEOUT(requests_to(service, boxes).size(), 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected(), 15000);
        QTest::qWait(1000);
        QCOMPARE(requests_to(service, boxes).size(), 1);
    }

    void key_pair_prompts_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("prompt");
        QTest::addRow("no key") << "none"
                                << "keypair:generate";
        QTest::addRow("key not registered") << "pair"
                                            << "keypair:register";
        QTest::addRow("private key without public file") << "private"
                                                         << "keypair:register";
        QTest::addRow("registered key") << "registered"
                                        << "";
    }

    void key_pair_prompts()
    {
        QFETCH(QString, keys);
        QFETCH(QString, prompt);
        if (keys != QLatin1String("none")) {
            QRLSSHKeyPair pair;
            const QString public_key = pair.generate();
            QVERIFY(!public_key.isEmpty());
            if (keys == QLatin1String("private"))
                QVERIFY(QFile::remove(QRLSSHKeyPair::ssh_path() + QStringLiteral("/id_rsa.pub")));
            if (keys == QLatin1String("registered")) {
                const auto reply =
                    service.api("POST", QStringLiteral("/public_keys"), service.access_token(),
                                {{QStringLiteral("public_key[key]"), public_key}});
                QCOMPARE(reply.status, 201);
            }
        }
        store_session();
        launch(fast());
        QTRY_VERIFY_WITH_TIMEOUT(api_paths(service).contains(QStringLiteral("/public_keys")),
                                 15000);
        if (prompt.isEmpty()) {
            QTest::qWait(500);
            QVERIFY(!calls->join(' ').contains(QLatin1String("keypair")));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(calls->contains(prompt), 10000);
            QCOMPARE(calls->filter(QStringLiteral("keypair")).size(), 1);
        }
    }

    void preferences_window_is_created_once()
    {
        launch(fast());
        controller->open_preferences_window();
        controller->close_preferences_window();
        controller->open_preferences_window();
        QCOMPARE(calls->count(QStringLiteral("preferences:new")), 1);
        QCOMPARE(calls->count(QStringLiteral("preferences:show")), 2);
        QVERIFY(controller->preferences_window_controller());
    }

    void termination_kills_children_and_finalize_ends_everything()
    {
        store_session();
        launch(fast());
        QTRY_VERIFY_WITH_TIMEOUT(controller->boxes()->count() == 3, 15000);
        SleepTask task;
        task.start();
        QTRY_VERIFY(task.child_process() && task.child_process()->pid() > 0);
        const qint64 pid = task.child_process()->pid();
        QTRY_COMPARE(controller->task_manager()->tasks().size(), 1);

        controller->application_will_terminate();
        QTRY_VERIFY(::kill(pid_t(pid), 0) != 0);
        QVERIFY(controller->task_manager()->tasks().isEmpty());

        QVERIFY(controller->job_thread_running());
        controller->finalize();
        QVERIFY(!controller->job_thread_running());
        // No observation is left: a sign-out signal changes nothing shown any more.
        const QStringList before = *calls;
        controller->api()->set_signed_in(false);
        QTest::qWait(200);
        QCOMPARE(*calls, before);
    }
};

QRL_TEST_MAIN(TestAppController)
#include "tst_QRLAppController.moc"
