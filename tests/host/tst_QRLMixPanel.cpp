/*
 * Sends analytics events through QRLMixPanel to a local QRLDevService and checks what arrives
 * there, what is written to the log, and when nothing is sent at all. initTestCase() starts the
 * service, points the settings at it and installs a message handler that collects the analytics
 * log lines. Before each test, init() puts back a complete user and token and empties the
 * service's records and the collected log, so counts start from zero. A test then calls track(),
 * waits until the service reports the event by name, and compares it with what it expects.
 */
#include "QRLDevService.h"
#include "QRLKernel.h"
#include "QRLKeyValueStore.h"
#include "QRLMixPanel.h"
#include "QRLPreferences.h"
#include "QRLSettings.h"
#include "QRLTestMain.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMutex>
#include <QTemporaryDir>

namespace {

// Stands in for the signed-in user: the two properties analytics reads.
class User : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString username MEMBER username)
    Q_PROPERTY(QString email MEMBER email)
public:
    // Tests write these members directly, which emits no change signal, so a new value can only
    // show up in an event if the property is read again.
    QString username = QStringLiteral("demo");
    QString email = QStringLiteral("demo@example.com");
};

// The analytics log lines written while the test runs.
QMutex g_log_mutex;
// Guarded by g_log_mutex, because Qt calls the message handler on whichever thread logs.
QStringList g_log;
// Holds what qInstallMessageHandler() returned, so that messages still reach the handler that was
// there before.
QtMessageHandler g_previous_handler = nullptr;

void record_message(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The lock lasts only for this block and is released before the message is passed on.
    if (message.startsWith(QLatin1String("MixPanel:"))) {
        QMutexLocker lock(&g_log_mutex);
        g_log << message;
    }
    g_previous_handler(type, context, message);
}

// Empties the list as it returns it, so each call gives just the lines since the last one; init()
// uses it to discard leftovers.
QStringList take_log()
{
    QMutexLocker lock(&g_log_mutex);
    return std::exchange(g_log, {});
}

// Strips what the service reports beside the tracked record, leaving the object whose form can be
// built again with wire_body(). The event is taken by value, so the caller's copy keeps these
// fields.
QJsonObject without_delivery_fields(QJsonObject event)
{
    for (const char *key : {"ip", "received_at", "token_ok"})
        event.remove(QLatin1String(key));
    return event;
}

} // namespace

class TestMixPanel : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QRLDevService m_service;
    // Owned here so that a test can destroy the user while it is still the current one.
    std::unique_ptr<User> m_user;

    // The event named `name` once the service has it (empty if it never arrives).
    QJsonObject wait_for_event(const QString &name)
    {
        QJsonObject found;
        // Each try fetches the whole event list again. Should several events share the name, the
        // last one is returned.
        const auto arrived = [&] {
            for (const QJsonValue &event : m_service.analytics_events())
                if (event[QLatin1String("event")].toString() == name)
                    found = event.toObject();
            return !found.isEmpty();
        };
        (void)QTest::qWaitFor(arrived, 15000);
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        g_previous_handler = qInstallMessageHandler(record_message);
        // Started before the settings are filled in, since they take their host from the service.
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        QRLSettingsRecord settings;
        settings.mixpanel_host = m_service.host();
        settings.short_version = QStringLiteral("9.8.7");
        settings.git_hash = QStringLiteral("0123abc");
        qrl_install_settings(settings);
        // The log line is written while the debug log is on (see the test of that).
        qrl_install_store(std::make_unique<QRLKeyValueStore>(m_dir.filePath("prefs.json")));
        QRLPreferences::set_value(QRLPreferences::Debug, true);
    }

    // Qt Test runs this before every data row; incomplete_state_sends_nothing() also calls it
    // midway to restore a complete state.
    void init()
    {
        m_user = std::make_unique<User>();
        QRLMixPanel::set_current_user(m_user.get());
        QRLMixPanel::set_token(QRLDevService::analytics_token);
        QVERIFY(m_service.clear_analytics_events());
        QVERIFY(m_service.clear_request_log());
        take_log();
    }

    void the_service_receives_the_record_data()
    {
        QTest::addColumn<QVariantMap>("properties");
        QTest::addColumn<bool>("from_worker");
        QTest::addColumn<QJsonObject>("overrides"); // expected properties beyond the defaults
        QTest::addRow("no properties") << QVariantMap() << false << QJsonObject();
        QTest::addRow("box id, from a worker thread")
            << QVariantMap{{"box_id", 7}} << true << QJsonObject{{"box_id", 7}};
        QTest::addRow("caller's time and app name win")
            << QVariantMap{{"time", 12}, {"app_name", "Other"}} << false
            << QJsonObject{{"time", 12}, {"app_name", "Other"}};
        // Text whose Base64 holds '+' and '/': a '+' sent unescaped would arrive as a space and
        // the service could not decode the record.
        QTest::addRow("Base64 with + and /") << QVariantMap{{"note", "~~~~~~??????"}} << false
                                             << QJsonObject{{"note", "~~~~~~??????"}};
    }
    void the_service_receives_the_record()
    {
        QFETCH(QVariantMap, properties);
        QFETCH(bool, from_worker);
        QFETCH(QJsonObject, overrides);

        // The row's tag makes the name differ from row to row, so the wait cannot pick up another
        // row's event.
        const QString name = QStringLiteral("Mac App Test %1").arg(QTest::currentDataTag());
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        // The lambda copies the name and properties, so the worker does not depend on this
        // function's locals.
        if (from_worker)
            concurrent_queue([=] { QRLMixPanel::track(name, properties); });
        else
            QRLMixPanel::track(name, properties);
        const QJsonObject event = wait_for_event(name);
        QVERIFY(!event.isEmpty());
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        // The defaults for every row, with the email doubling as distinct_id. The time is added
        // below, as it is not known in advance.
        QJsonObject expected{
            {"username", "demo"},
            {"email", "demo@example.com"},
            {"distinct_id", "demo@example.com"},
            {"token", QRLDevService::analytics_token},
            {"os_name", QRLSettingsRecord::current_system().product_name},
            {"os_version", QRLSettingsRecord::current_system().product_version},
            {"app_name", "QuarloMac"},
            {"app_version", "9.8.7"},
            {"app_git", "0123abc"},
        };
        QJsonObject received = event[QLatin1String("properties")].toObject();
        // A default time must lie between the seconds read before the call and after the arrival,
        // both included. It is then copied into the expected object, so that the comparison of
        // whole objects also catches a missing or extra property.
        if (!overrides.contains(QLatin1String("time"))) {
            const qint64 time = received.value(QLatin1String("time")).toInteger();
            QVERIFY2(time >= before && time <= after, qPrintable(QString::number(time)));
            expected.insert(QStringLiteral("time"), time);
        }
        // insert() replaces a default of the same name: in the row with the caller's values,
        // app_name goes from "QuarloMac" to "Other" and time is exactly 12.
        for (auto it = overrides.begin(); it != overrides.end(); ++it)
            expected.insert(it.key(), it.value());
        QCOMPARE(received, expected);
        QCOMPARE(event[QLatin1String("ip")].toString(), QStringLiteral("1"));
        QVERIFY(event[QLatin1String("token_ok")].toBool());

        // The body was exactly the form of the record, and nothing else.
        const QJsonArray requests = m_service.request_log();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0][QLatin1String("path")].toString(), QStringLiteral("/track/"));
        // Rebuilds the form from the received event and compares lengths, so an additional field
        // in the body would show.
        QCOMPARE(requests[0][QLatin1String("body_bytes")].toInteger(),
                 QRLMixPanel::wire_body(without_delivery_fields(event)).size());

        // One log line, without the project token or who the user is.
        const QStringList log = take_log();
        QCOMPARE(log.size(), 1);
        QVERIFY(log[0].contains(name));
        QVERIFY(!log[0].contains(QRLDevService::analytics_token));
        QVERIFY(!log[0].contains(m_user->email));
    }

    // With the debug log off, events go out and nothing is written to standard error.
    void nothing_is_logged_while_debug_is_off()
    {
        QRLPreferences::set_value(QRLPreferences::Debug, false);
        QRLMixPanel::track(QStringLiteral("Mac App Quiet"));
        QVERIFY(!wait_for_event(QStringLiteral("Mac App Quiet")).isEmpty());
        QCOMPARE(take_log(), QStringList());
        // init() leaves this preference alone, and the later checks that nothing was logged prove
        // something only while logging is on.
        QRLPreferences::set_value(QRLPreferences::Debug, true);
    }

    void later_changes_of_the_user_show_up()
    {
        // The same object stays current and set_current_user() is not called again, so the new
        // address must come from reading the user anew.
        m_user->email = QStringLiteral("new@example.com");
        QRLMixPanel::track(QStringLiteral("Mac App After Change"));
        const QJsonObject properties =
            wait_for_event(QStringLiteral("Mac App After Change"))["properties"].toObject();
        QCOMPARE(properties["email"].toString(), QStringLiteral("new@example.com"));
        QCOMPARE(properties["distinct_id"].toString(), QStringLiteral("new@example.com"));
    }

    // Dropped events leave no trace: neither a request nor a log line. A complete event sent
    // afterwards marks the point where the dropped one would have been handled.
    void incomplete_state_sends_nothing_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::addRow("no user") << QStringLiteral("user");
        // Here the user is deleted without set_current_user(nullptr) being called first.
        QTest::addRow("user destroyed") << QStringLiteral("destroyed");
        QTest::addRow("no token") << QStringLiteral("token");
        QTest::addRow("no username") << QStringLiteral("username");
        QTest::addRow("no email (cleared at sign-out)") << QStringLiteral("email");
    }
    void incomplete_state_sends_nothing()
    {
        QFETCH(QString, missing);
        if (missing == QLatin1String("user"))
            QRLMixPanel::set_current_user(nullptr);
        else if (missing == QLatin1String("destroyed"))
            m_user.reset();
        else if (missing == QLatin1String("token"))
            QRLMixPanel::set_token(QString());
        else if (missing == QLatin1String("username"))
            m_user->username = QString();
        else
            m_user->email = QString();
        QRLMixPanel::track(QStringLiteral("Mac App Dropped"), {{"box_id", 1}});

        // The drop is decided on the main thread, in call order: once this runs, it is done.
        bool handled = false;
        run_on_main([&] { handled = true; });
        QTRY_VERIFY(handled);
        QCOMPARE(take_log(), QStringList());

        // Restores what the row took away and clears the service's events, so the count of 1 below
        // stands for the marker alone.
        init();
        QRLMixPanel::track(QStringLiteral("Mac App Marker"));
        QVERIFY(!wait_for_event(QStringLiteral("Mac App Marker")).isEmpty());
        QCOMPARE(m_service.analytics_events().size(), 1);
    }

    void the_form_escapes_base64()
    {
        const QJsonObject record{{"event", "~~~~~~?????"}};
        QByteArray data = QJsonDocument(record).toJson(QJsonDocument::Compact).toBase64();
        QVERIFY2(data.contains('+') && data.contains('/') && data.endsWith('='), data);
        data.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D");
        QCOMPARE(QRLMixPanel::wire_body(record), "ip=1&data=" + data);
    }

    // m_user lives until the test object is destroyed, so the pointer to it is withdrawn first.
    void cleanupTestCase() { QRLMixPanel::set_current_user(nullptr); }
};

QRL_TEST_MAIN(TestMixPanel)
#include "tst_QRLMixPanel.moc"
