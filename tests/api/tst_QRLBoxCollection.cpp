/*
 * Drives a box collection against a local development service and checks what a fetch does to the
 * box objects already held. One service and one app are shared by the whole class, so the access
 * token and the boxes left by one test are what the next one starts from, and Qt Test runs the
 * slots in declaration order. A test typically changes the service directly, fetches through the
 * app, waits for the completion and then compares names, states and object identity. Failed
 * fetches are provoked by telling the service how to answer its next request.
 */
#include "QRLApiTestFixture.h"
#include "QRLObserver.h"

namespace {

using QRLApiTest::Completion;

// Keeps the order of the collection, so comparisons against the result check positions as well as
// membership.
QStringList names(const QRLBoxCollection &boxes)
{
    QStringList list;
    for (const auto &box : boxes.boxes())
        list << box->name();
    return list;
}

} // namespace

class tst_QRLBoxCollection : public QObject
{
    Q_OBJECT

    QRLDevService service;
    std::unique_ptr<QRLApiTestApp> app;

    // Fetches and waits for success. The Qt Test macros return from the function they stand in, so
    // a failed check here marks the test as failed but ends this helper, not the test that called
    // it.
    void fetch()
    {
        Completion completion;
        app->boxes()->fetch(completion.handler());
        // The wait keeps the event loop running, which the network answer needs. Comparing with 1
        // also catches a handler that was called twice by then.
        QTRY_COMPARE_WITH_TIMEOUT(completion.calls, 1, 15000);
        QVERIFY2(!completion.error,
                 qPrintable(completion.error ? completion.error->message : QString()));
    }

private Q_SLOTS:
    // Boxes that leave the list end "removed"; boxes that come in are left alone.
    void removed_and_replaced_boxes_are_marked_removed()
    {
        QRLBoxCollection boxes;
        auto a = std::make_shared<QRLBox>(QJsonObject{{"id", 1}, {"state", "running"}});
        auto b = std::make_shared<QRLBox>(QJsonObject{{"id", 2}, {"state", "running"}});
        auto c = std::make_shared<QRLBox>(QJsonObject{{"id", 3}, {"state", "stopped"}});
        boxes.add_objects({a, b});
        QCOMPARE(a->state(), QStringLiteral("running"));
        // The box itself is changed on leaving the list: a goes from "running" to STATE_REMOVED
        // while b, still held, keeps its state.
        boxes.remove_object(a);
        QCOMPARE(a->state(), QRLBox::STATE_REMOVED);
        QCOMPARE(b->state(), QStringLiteral("running"));

        // A replacement record (the collection's own operations never make one, others may).
        qrl_did_change_to_many(&boxes, "content",
                               {QRLChange::Replacement,
                                QVariantList{QVariant::fromValue<QObject *>(c.get())},
                                QVariantList{QVariant::fromValue<QObject *>(b.get())},
                                {0}});
        // The list was never edited here: the record alone, naming c as new and b as old at index
        // 0, makes the collection mark b. Marking follows announced changes, so it covers any
        // change that is announced this way.
        QCOMPARE(b->state(), QRLBox::STATE_REMOVED);
        QCOMPARE(c->state(), QStringLiteral("stopped"));
    }

    // Qt Test calls this before the other test slots wherever it is declared, so the test above it
    // also runs after the service has started.
    void initTestCase()
    {
        const QString error = QRLApiTest::start_against(service, app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase()
    {
        // The installed app is cleared before the object is destroyed, so no lookup through it can
        // reach a dead app.
        qrl_install_app(nullptr);
        app.reset();
    }

    // Must stay ahead of the tests that set an access token: the app is shared and none of them
    // takes the token away again.
    void fetch_without_token_does_nothing()
    {
        Completion completion;
        app->boxes()->fetch(completion.handler());
        // Gives a completion that was merely queued the chance to arrive. Without it the count of
        // 0 would prove nothing about the handler.
        QCoreApplication::processEvents();
        QCOMPARE(completion.calls, 0);
        QCOMPARE(app->boxes()->count(), 0);
        QVERIFY(!app->boxes()->last_fetch_error());
    }

    // The list follows the service across additions and removals, keeping the objects it held.
    void fetch_follows_the_service()
    {
        app->api()->oauth()->set_access_token(service.access_token());
        fetch();
        QCOMPARE(names(*app->boxes()), (QStringList{"web", "api", "data"}));
        // Holding these pointers keeps both objects alive after the collection drops them, which
        // the checks on the removed box rely on.
        const auto web = app->boxes()->find_box_by_id(1);
        const auto api = app->boxes()->find_box_by_id(2);
        QCOMPARE(web->state(), QStringLiteral("running"));
        QVERIFY(web->ssh_uri().startsWith("ssh://quarlo@127.0.0.1:"));

        QRLObserver observer;
        QVariantList states;
        observer.observe(api.get(), "state",
                         [&](const QVariant &value, const QRLChange &) { states << value; });

        // One box is added and box 2 deleted before a single fetch, so one answer has to bring
        // both changes: "web", "api", "data" becomes "web", "data", "fresh", with the gap closed
        // and the new box at the end.
        const qint64 added = service.create_box("demo", "fresh", "running")["id"].toInteger();
        QVERIFY(added > 0);
        QVERIFY(service.delete_box(2));
        fetch();
        QCOMPARE(names(*app->boxes()), (QStringList{"web", "data", "fresh"}));
        QCOMPARE(app->boxes()->find_box_by_id(1), web); // same object
        QCOMPARE(app->boxes()->find_box_by_id(added)->state(), QStringLiteral("running"));
        // The removed box stays valid for whoever holds it, and says so.
        QCOMPARE(api->state(), QRLBox::STATE_REMOVED);
        QVERIFY(!api->can_access_box());
        // Exactly one record: the removal assigns the state once, and the fetch does not first
        // give the departing box another value.
        QCOMPARE(states, QVariantList{QRLBox::STATE_REMOVED});

        // The service's state changes first and the held object follows with the fetch, after
        // which can_start() answers from the new state.
        QVERIFY(service.set_box_state(1, "stopped"));
        fetch();
        QCOMPARE(web->state(), QStringLiteral("stopped"));
        QVERIFY(web->can_start());

        // Observers of a derived property of a running box see it end when the box goes away.
        const auto fresh = app->boxes()->find_box_by_id(added);
        QVariantList can_access;
        observer.observe(fresh.get(), "can_access_box",
                         [&](const QVariant &value, const QRLChange &) { can_access << value; });
        QVERIFY(service.delete_box(added));
        fetch();
        QVERIFY(!app->boxes()->find_box_by_id(added));
        // The observer was attached while the box was running, so the single false is the change
        // caused by the removal.
        QCOMPARE(can_access, QVariantList{false});
    }

    void failed_fetch_keeps_the_boxes()
    {
        app->api()->oauth()->set_access_token(service.access_token());
        fetch();
        // A copy of the list of shared pointers. Comparing it later checks order and identity, so
        // a fetch that rebuilt equal boxes would not pass.
        const QList<std::shared_ptr<QRLBox>> before = app->boxes()->boxes();
        QVERIFY(!before.isEmpty());

        // One request is answered with status 500; the fetch at the end of this test is served
        // normally again and must clear the stored error.
        QVERIFY(service.fail_next_requests(1, 500));
        Completion failed;
        app->boxes()->fetch(failed.handler());
        QTRY_COMPARE_WITH_TIMEOUT(failed.calls, 1, 15000);
        QVERIFY(failed.error &&
                failed.error->is(QRLOAuthErrorDomain, QRLOAuthErrorUnexpectedStatus));
        QVERIFY(app->boxes()->last_fetch_error());
        QVERIFY(app->boxes()->last_fetch_error_variant().isValid());
        QCOMPARE(app->boxes()->boxes(), before);

        fetch();
        QVERIFY(!app->boxes()->last_fetch_error());
        QVERIFY(!app->boxes()->last_fetch_error_variant().isValid());
    }

    void answer_without_box_list_is_a_failed_fetch()
    {
        app->api()->oauth()->set_access_token(service.access_token());
        fetch();
        const int held = app->boxes()->count();
        QVERIFY(service.fail_next_requests(1, 200)); // a 200 whose body is no box list
        Completion completion;
        app->boxes()->fetch(completion.handler());
        QTRY_COMPARE_WITH_TIMEOUT(completion.calls, 1, 15000);
        // The request itself succeeded, so the error comes from the model layer and not from the
        // OAuth domain used for the 500 above.
        QVERIFY(completion.error && completion.error->domain == QRLModelErrorDomain);
        QCOMPARE(app->boxes()->last_fetch_error()->code, int(QRLModelErrorUnexpectedAnswer));
        QCOMPARE(app->boxes()->count(), held);
    }

    // The actions send PUT without a body; the state arrives with a later fetch.
    void actions_reach_the_service()
    {
        app->api()->oauth()->set_access_token(service.access_token());
        // Stopping the box first gives start() a visible effect; the fetch then brings "stopped"
        // into the held object.
        QVERIFY(service.set_box_state(1, "stopped"));
        fetch();
        const auto web = app->boxes()->find_box_by_id(1);
        // From here on the log holds what this test causes, so the request counts below can be
        // exact.
        QVERIFY(service.clear_request_log());
        web->start();
        QTRY_COMPARE_WITH_TIMEOUT(QRLApiTest::requests_to(service, "/api/v0/boxes/1/start").size(),
                                  1, 15000);
        const QJsonValue entry = QRLApiTest::requests_to(service, "/api/v0/boxes/1/start").first();
        QCOMPARE(entry["method"].toString(), QStringLiteral("PUT"));
        QCOMPARE(entry["body_bytes"].toInt(), 0);
        QCOMPARE(web->state(), QStringLiteral("stopped")); // nothing changes locally
        // The comma expression fetches anew on every poll and then looks at the state, because the
        // box turns "running" locally through a fetch and the service may need a while to get
        // there.
        QTRY_VERIFY_WITH_TIMEOUT((fetch(), web->state() == QStringLiteral("running")), 15000);

        web->restart();
        web->shut_down();
        // shut_down() is the call that reaches the "stop" path.
        QTRY_COMPARE_WITH_TIMEOUT(QRLApiTest::requests_to(service, "/api/v0/boxes/1/stop").size(),
                                  1, 15000);
        QCOMPARE(QRLApiTest::requests_to(service, "/api/v0/boxes/1/restart").size(), 1);
    }
};

// A Q_OBJECT class declared in a .cpp needs its moc output included in that same file, hence the
// include that follows.
QRL_TEST_MAIN(tst_QRLBoxCollection)
#include "tst_QRLBoxCollection.moc"
