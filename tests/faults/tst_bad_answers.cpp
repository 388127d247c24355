// Answers the service should never give to the three fetches the app repeats (/user, /boxes,
// /public_keys): cut-off JSON, an HTML error page with status 200, and an answer too large to
// read. Each is logged saying what was wrong, leaves what the app held as it was, and the next
// fetch brings the service's data again.
#include "../api/QRLApiTestFixture.h"
#include "QRLCapturedStderr.h"
#include "QRLOAuth.h"

#include <QJsonDocument>

using QRLApiTest::Completion;

class tst_bad_answers : public QObject
{
    Q_OBJECT

    QRLDevService service;
    std::unique_ptr<QRLApiTestApp> app;

    // The fetch of that resource, run to its end.
    Completion fetch(const QString &resource)
    {
        Completion completion;
        if (resource == QLatin1String("user"))
            app->current_user()->fetch(completion.handler());
        else if (resource == QLatin1String("boxes"))
            app->boxes()->fetch(completion.handler());
        else
            app->public_keys()->fetch(completion.handler());
        [&] { QTRY_COMPARE_WITH_TIMEOUT(completion.calls, 1, 15000); }();
        return completion;
    }

    // What the app holds: the objects (by address) and the values the service sent.
    QStringList held()
    {
        QStringList out{app->current_user()->id().toString() + ' ' +
                        app->current_user()->username()};
        for (const QRLCollection *collection : {static_cast<QRLCollection *>(app->boxes()),
                                                static_cast<QRLCollection *>(app->public_keys())})
            for (const auto &model : collection->content())
                out << QString::number(quintptr(model.get()), 16) + ' ' + model->id().toString() +
                           ' ' + model->property("state").toString();
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString error = QRLApiTest::start_against(service, app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QRLApiTest::install_store(true);
        app->api()->oauth()->set_access_token(service.access_token());
        // A key on the account, so that the key list holds something to lose.
        const QString key = QStringLiteral(
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJdD7y3aLq454yWBdhSJgLp0yfkFoZXYqNnNeJjTqEK0 t@q");
        QCOMPARE(
            service.api("POST", "/public_keys", service.access_token(), {{"public_key[key]", key}})
                .status,
            201);
        for (const QString resource : {"user", "boxes", "public_keys"})
            QVERIFY(!fetch(resource).error);
        QCOMPARE(app->boxes()->count(), 3);
        QCOMPARE(app->public_keys()->count(), 1);
    }
    void cleanupTestCase()
    {
        qrl_install_app(nullptr);
        app.reset();
    }

    void bad_answer_is_logged_and_changes_nothing_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("repeat");
        QTest::addColumn<QString>("logged");
        const QByteArray cut = "{\"user\":{\"id\":1,\"boxes\":[{\"id\":1,\"state\":\"ru";
        const QByteArray page = "<html><body>502 Bad Gateway</body></html>";
        const QByteArray filler(1024, ' ');
        const int too_many = int(QRLOAuth::MAX_ANSWER_BYTES / filler.size()) + 1;
        for (const QString resource : {"user", "boxes", "public_keys"}) {
            const QString path = QLatin1Char('/') + resource;
            // Not JSON at all: refused by the HTTP client already, for every call.
            QTest::addRow("%s cut off", qPrintable(resource))
                << resource << cut << 1
                << "fail: 200 " + path + " : The service's answer could not be read";
            QTest::addRow("%s HTML page", qPrintable(resource))
                << resource << page << 1
                << "fail: 200 " + path + " : The service's answer could not be read";
            QTest::addRow("%s too large", qPrintable(resource))
                << resource << filler << too_many
                << "fail: 0 " + path + " : The answer is larger than 32 MB";
        }
    }

    void bad_answer_is_logged_and_changes_nothing()
    {
        QFETCH(QString, resource);
        QFETCH(QByteArray, body);
        QFETCH(int, repeat);
        QFETCH(QString, logged);
        const QStringList before = held();
        QVERIFY(service.fail_next_requests(1, 200, "/api/v0/" + resource, body, repeat));

        Completion failed;
        const QString log = QString::fromUtf8(captured_stderr([&] { failed = fetch(resource); }));
        QVERIFY(failed.error);
        QVERIFY2(log.contains(logged), qPrintable(log.left(2000)));
        QVERIFY2(log.size() < 4096, "the log holds the answer"); // one clear line, not the body
        QCOMPARE(held(), before);
        if (resource != QLatin1String("user")) {
            const QRLCollection *collection =
                resource == QLatin1String("boxes")
                    ? static_cast<QRLCollection *>(app->boxes())
                    : static_cast<QRLCollection *>(app->public_keys());
            QVERIFY(collection->last_fetch_error());
        }

        // The next fetch reads the service again.
        QVERIFY(service.set_box_state(2, "suspended"));
        const Completion next = fetch(resource);
        QVERIFY2(!next.error, qPrintable(next.error ? next.error->message : QString()));
        if (resource == QLatin1String("boxes")) {
            QCOMPARE(app->boxes()->find_box_by_id(2)->state(), QStringLiteral("suspended"));
            QVERIFY(!app->boxes()->last_fetch_error());
        }
        QVERIFY(service.set_box_state(2, "stopped"));
        QVERIFY(!fetch(QStringLiteral("boxes")).error);
        QCOMPARE(held(), before);
    }

    // A box list with one element that is not an object: the fetch succeeds with the others
    // (same objects, the new state), so nothing that needs a good fetch stops.
    void a_list_element_that_is_not_an_object_is_left_out()
    {
        QRLApiTest::install_store(true);
        const QRLDevService::Reply list =
            service.api("GET", QStringLiteral("/boxes"), service.access_token());
        QCOMPARE(list.status, 200);
        QJsonArray boxes = list.json.value("boxes").toArray();
        QCOMPARE(boxes.size(), 3);
        QJsonObject second = boxes.at(1).toObject();
        second.insert("state", "suspended");
        boxes.replace(1, second);
        boxes.insert(1, 7);
        const QList<QRLCollection::Model> before = app->boxes()->content();
        QVERIFY(service.fail_next_requests(
            1, 200, "/api/v0/boxes",
            QJsonDocument(QJsonObject{{"boxes", boxes}}).toJson(QJsonDocument::Compact)));

        Completion fetched;
        const QString log =
            QString::fromUtf8(captured_stderr([&] { fetched = fetch(QStringLiteral("boxes")); }));
        QVERIFY2(!fetched.error, qPrintable(fetched.error ? fetched.error->message : QString()));
        QVERIFY(!app->boxes()->last_fetch_error());
        QVERIFY2(log.contains("left out what is not an object in the list \"boxes\" of the "
                              "answer to GET /boxes, at 1"),
                 qPrintable(log.left(2000)));
        QCOMPARE(app->boxes()->content(), before);
        QCOMPARE(app->boxes()->find_box_by_id(second["id"].toInt())->state(),
                 QStringLiteral("suspended"));

        QVERIFY(!fetch(QStringLiteral("boxes")).error);
        QCOMPARE(app->boxes()->content(), before);
        QRLApiTest::install_store(false);
    }
};

QRL_TEST_MAIN(tst_bad_answers)
#include "tst_bad_answers.moc"
