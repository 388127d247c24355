/*
 * Checks the user model's display text on free-standing objects, then its clearing and fetching on
 * the one user held by an app that talks to a dev service. QtTest runs initTestCase first wherever
 * it is declared, so service and access token are ready before the other slots. The fetch slots
 * share that user and each sets known values first, so neither relies on what the other left.
 */
#include "QRLApiTestFixture.h"
#include "QRLObserver.h"

class tst_QRLUser : public QObject
{
    Q_OBJECT

    QRLDevService service;
    std::unique_ptr<QRLApiTestApp> app;

private Q_SLOTS:
    void username_and_full_name_data()
    {
        QTest::addColumn<QJsonValue>("username");
        QTest::addColumn<QJsonValue>("full_name");
        QTest::addColumn<QString>("expected"); // null: none
        QTest::addRow("both") << QJsonValue("ada") << QJsonValue("Ada L.") << "ada (Ada L.)";
        QTest::addRow("no full name") << QJsonValue("ada") << QJsonValue() << "ada";
        // An empty string still counts as a full name and gives the brackets, while the JSON null
        // of the row above leaves them out.
        QTest::addRow("empty full name counts") << QJsonValue("ada") << QJsonValue("") << "ada ()";
        QTest::addRow("no username") << QJsonValue() << QJsonValue("Ada L.") << QString();
    }
    void username_and_full_name()
    {
        QFETCH(QJsonValue, username);
        QFETCH(QJsonValue, full_name);
        QFETCH(QString, expected);
        const QRLUser user(QJsonObject{{"username", username}, {"full_name", full_name}});
        QCOMPARE(user.username_and_full_name(), expected);
        // QCOMPARE takes a null and an empty QString as equal, so the null expected for a missing
        // username needs its own check.
        QCOMPARE(user.username_and_full_name().isNull(), expected.isNull());
        // An unknown property name would read as an empty string, so the rows with "Ada L." are
        // the ones that prove the property exists.
        QCOMPARE(user.property("fullName").toString(), user.full_name());
    }

    void initTestCase()
    {
        const QString error = QRLApiTest::start_against(service, app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        app->api()->oauth()->set_access_token(service.access_token());
    }
    void cleanupTestCase()
    {
        qrl_install_app(nullptr);
        app.reset();
    }

    // Observers of the profile see it emptied, then filled by the fetch.
    void clear_then_fetch()
    {
        QRLUser &user = *app->current_user();
        user.update_attributes(QJsonObject{{"id", 99}, {"username", "old"}, {"full_name", "Old"}});
        QRLObserver observer;
        QStringList seen;
        // Observed only after the old values are in, so the first recorded text stems from clear()
        // and not from the setup.
        observer.observe(
            &user, "username_and_full_name",
            [&](const QVariant &value, const QRLChange &) { seen << value.toString(); });
        user.clear();
        QVERIFY(!user.id().isValid());
        QVERIFY(user.username().isNull() && user.email().isNull() && user.full_name().isNull());

        int calls = 0;
        std::optional<QRLError> error;
        user.fetch([&](const std::optional<QRLError> &e, const std::optional<QRLOAuthResponse> &) {
            ++calls;
            error = e;
        });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 15000);
        QVERIFY(!error);
        QVERIFY(user.id().isValid());
        QCOMPARE(user.username(), QStringLiteral("demo"));
        QVERIFY(!user.email().isEmpty());
        QCOMPARE(seen.first(), QString());
        QCOMPARE(seen.last(), user.username_and_full_name());
        QVERIFY(seen.last().startsWith("demo"));
    }

    void failed_or_unusable_answer_keeps_the_profile_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("domain");
        QTest::addRow("500") << 500 << QRLOAuthErrorDomain;
        // The request itself succeeds here but the answer holds no user, so the error must carry
        // the model's domain instead of OAuth's.
        QTest::addRow("200 without user") << 200 << QRLModelErrorDomain;
    }
    void failed_or_unusable_answer_keeps_the_profile()
    {
        QFETCH(int, status);
        QFETCH(QString, domain);
        QRLUser &user = *app->current_user();
        user.update_attributes(QJsonObject{{"id", 5}, {"username", "kept"}});
        // Armed right before the fetch: it covers one request, so another request in between would
        // use it up.
        QVERIFY(service.fail_next_requests(1, status));
        int calls = 0;
        std::optional<QRLError> error;
        user.fetch([&](const std::optional<QRLError> &e, const std::optional<QRLOAuthResponse> &) {
            ++calls;
            error = e;
        });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 15000);
        QVERIFY(error);
        QCOMPARE(error->domain, domain);
        QCOMPARE(user.username(), QStringLiteral("kept"));
        QCOMPARE(user.id(), QVariant(qlonglong(5)));
    }
};

QRL_TEST_MAIN(tst_QRLUser)
#include "tst_QRLUser.moc"
