/*
 * Checks QRLNotifier against a notification service that the test itself puts on a private session
 * bus. A notify() call travels over D-Bus to NotificationService::Notify, which appends a Received
 * for the test to compare. The test functions depend on their order: the first two need the
 * notifications name to be free, start_the_service() then fills m_service and m_notifier, and the
 * two after it use both. The markup test drops that pair and starts a service with other
 * capabilities.
 */
#include "QRLKernel.h"
#include "QRLKeyValueStore.h"
#include "QRLNotifier.h"
#include "QRLPreferences.h"
#include "QRLPrivateBus.h"
#include "QRLTestMain.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTemporaryDir>

namespace {

// The arguments of one Notify call that the tests compare. A default-constructed one also stands
// for "nothing arrived" in notify(), where it is compared like a real one.
struct Received
{
    QString app_name, summary, body;
    int expire_timeout = 0;
    bool operator==(const Received &) const = default;
};

// A notification service on the test's session bus, on a connection of its own so that calls
// travel through the bus like those of a real desktop.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Each instance needs a connection name of its own. In the markup test the new service is
    // constructed before the assignment destroys the old one, whose destructor disconnects by
    // name; with a shared name that would cut the new connection too.
    explicit NotificationService(const QStringList &capabilities, const QString &connection_name)
        : m_capabilities(capabilities),
          m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name))
    {}
    ~NotificationService() override
    {
        m_bus.unregisterService(QRLNotifier::SERVICE);
        m_bus.unregisterObject(QRLNotifier::PATH);
        QDBusConnection::disconnectFromBus(m_bus.name());
    }
    // Kept apart from the constructor because the bus name has one owner at a time: a replacement
    // can claim it only after the old service is gone. The object is registered first, so whoever
    // sees the name finds something at the path.
    bool start()
    {
        return m_bus.registerObject(QRLNotifier::PATH, this, QDBusConnection::ExportAllSlots) &&
               m_bus.registerService(QRLNotifier::SERVICE);
    }

    QList<Received> received;

public Q_SLOTS:
    // QtDBus derives the D-Bus signature from these parameter types, so the unused ones must stay
    // in place. The returned id is the new list size: 1 for the first call, and 1 again after a
    // test clears the list.
    uint Notify(const QString &app_name, uint, const QString &, const QString &summary,
                const QString &body, const QStringList &, const QVariantMap &, int expire_timeout)
    {
        received.append({app_name, summary, body, expire_timeout});
        return uint(received.size());
    }
    QStringList GetCapabilities() { return m_capabilities; }

private:
    QStringList m_capabilities;
    QDBusConnection m_bus;
};

} // namespace

Q_DECLARE_METATYPE(Received)
Q_DECLARE_METATYPE(std::optional<Received>)

class TestNotifier : public QObject
{
    Q_OBJECT

    QRLPrivateBus m_private_bus; // the notifications name comes and goes: on a bus of our own
    // Members are destroyed in reverse order, so the notifier goes before the service and both go
    // before the bus.
    QTemporaryDir m_dir;
    std::unique_ptr<NotificationService> m_service;
    std::unique_ptr<QRLNotifier> m_notifier;

    void set_preference(const QVariant &value)
    {
        QRLPreferences::set_value(QRLPreferences::ShowDesktopNotifications, value);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The bus has to run before the first sessionBus() call, because Qt opens that connection
        // once and then reuses it.
        QVERIFY2(m_private_bus.start(), qPrintable(m_private_bus.error()));
        qrl_install_store(std::make_unique<QRLKeyValueStore>(m_dir.filePath("prefs.json")));
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        QVERIFY2(bus, "no session bus (run through scripts/test)");
        // The test's bus starts none of the machine's services (a notification daemon of the
        // desktop would answer here otherwise).
        QCOMPARE(bus->activatableServiceNames().value(),
                 QStringList{QStringLiteral("org.freedesktop.DBus")});
        QVERIFY(!bus->isServiceRegistered(QRLNotifier::SERVICE));
    }

    void without_a_notification_service_nothing_is_sent()
    {
        set_preference(true);
        QRLNotifier notifier;
        QVERIFY(!notifier.has_notification_center());
        // An invalid QVariant means not sent. The preference is on, so it cannot be what held the
        // message back.
        QVERIFY(!notifier.notify(QStringLiteral("Title")).isValid());
    }

    // No service: messages go to the fallback the app installs (on the main thread), errors
    // marked as such; the preference still rules.
    void without_a_notification_service_the_fallback_shows_them()
    {
        QRLNotifier notifier;
        QVERIFY(!notifier.has_notification_center());
        QStringList shown;
        notifier.set_fallback(
            [&](const QString &title, const QString &body, QRLNotifier::Kind kind) {
                QVERIFY(is_main_thread());
                shown << QStringLiteral("%1|%2|%3")
                             .arg(title, body,
                                  kind == QRLNotifier::Kind::Error ? QStringLiteral("error")
                                                                   : QStringLiteral("info"));
            });
        set_preference(true);
        // Called off the main thread on purpose: the fallback checks which thread it runs on, and
        // QTRY_COMPARE runs the main event loop so that the message can be delivered there.
        concurrent_queue([&] {
            notifier.notify_error(QStringLiteral("api"), QStringLiteral("Could not start api"));
        });
        QTRY_COMPARE(shown, QStringList{"api|Could not start api|error"});
        notifier.notify(QStringLiteral("web"), QStringLiteral("Sub"), QStringLiteral("Text"));
        QTRY_COMPARE(shown.size(), 2);
        QCOMPARE(shown[1], QStringLiteral("web|Sub\nText|info"));

        set_preference(false);
        QVERIFY(!notifier.notify_error(QStringLiteral("api"), QStringLiteral("hidden")).isValid());
        set_preference(true);
    }

    void start_the_service()
    {
        // The service must own the name before the notifier is built, since
        // has_notification_center() is checked at once, without retrying. It offers "body" without
        // "body-markup", which is why notify_data() expects angle brackets and ampersands to
        // arrive unchanged.
        m_service = std::make_unique<NotificationService>(QStringList{QStringLiteral("body")},
                                                          QStringLiteral("stand-in"));
        QVERIFY(m_service->start());
        m_notifier = std::make_unique<QRLNotifier>();
        QVERIFY(m_notifier->has_notification_center());
    }

    // One notifier throughout: the preference is read at each call.
    void notify_data()
    {
        QTest::addColumn<QVariant>("preference");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<Received>>("expected");
        const auto sent = [](const QString &body) {
            return std::optional(
                Received{QStringLiteral("Quarlo"), QStringLiteral("Title"), body, -1});
        };
        const std::optional<Received> nothing;
        QTest::addRow("preference unset: on by default")
            << QVariant() << QStringLiteral("Sub") << QStringLiteral("Text")
            << sent(QStringLiteral("Sub\nText"));
        QTest::addRow("title only") << QVariant(true) << QStringLiteral("") << QStringLiteral("")
                                    << sent(QStringLiteral(""));
        QTest::addRow("preference off")
            << QVariant(false) << QStringLiteral("Sub") << QStringLiteral("Text") << nothing;
        QTest::addRow("subtitle and text")
            << QVariant(true) << QStringLiteral("Sub") << QStringLiteral("Text")
            << sent(QStringLiteral("Sub\nText"));
        QTest::addRow("text only")
            << QVariant(true) << QStringLiteral("") << QStringLiteral("a <b> & c")
            << sent(QStringLiteral("a <b> & c"));
        QTest::addRow("subtitle only") << QVariant(true) << QStringLiteral("Sub")
                                       << QStringLiteral("") << sent(QStringLiteral("Sub"));
    }
    void notify()
    {
        QFETCH(QVariant, preference);
        QFETCH(QString, subtitle);
        QFETCH(QString, text);
        QFETCH(std::optional<Received>, expected);
        QVERIFY(m_notifier);

        set_preference(preference);
        m_service->received.clear();
        const QVariant result = m_notifier->notify(QStringLiteral("Title"), subtitle, text);
        QCOMPARE(result.isValid(), expected.has_value());
        // A later notification marks the end of the stream, so absence needs no waiting period.
        set_preference(true);
        // The preference is back on by now, or a row that turned it off would suppress this marker
        // as well.
        m_notifier->notify(QStringLiteral("End"));
        QTRY_VERIFY(!m_service->received.isEmpty() &&
                    m_service->received.last().summary == QStringLiteral("End"));
        m_service->received.removeLast();
        // value(0, {}) gives a default Received for an empty list, which equals
        // expected.value_or(Received{}) in the "preference off" row. The size check below tells
        // that apart from a real notification with empty fields.
        QCOMPARE(m_service->received.value(0, {}), expected.value_or(Received{}));
        QCOMPARE(m_service->received.size(), expected ? 1 : 0);
    }

    void notify_from_a_worker_thread()
    {
        QVERIFY(m_notifier);
        set_preference(true);
        m_service->received.clear();
        QVariant result;
        bool done = false;
        concurrent_queue([&] {
            result = m_notifier->notify(QStringLiteral("From a worker"));
            // Posted after result is written, so once the main thread sees done it can read
            // result.
            run_on_main([&] { done = true; });
        });
        QTRY_VERIFY(done);
        QCOMPARE(result, QVariant(true));
        QTRY_COMPARE(m_service->received.size(), 1);
        QCOMPARE(m_service->received[0].summary, QStringLiteral("From a worker"));
    }

    // A service that reads markup in bodies gets the text escaped, so it shows as written.
    void markup_is_escaped_for_a_service_that_reads_it()
    {
        m_notifier.reset();
        m_service = std::make_unique<NotificationService>(
            QStringList{QStringLiteral("body"), QStringLiteral("body-markup")},
            QStringLiteral("markup-stand-in"));
        QVERIFY(m_service->start());
        QRLNotifier notifier;
        // Retried, as the capabilities may become known only after construction. The message has
        // to wait for them, because they decide whether its body is escaped.
        QTRY_VERIFY(notifier.reads_markup());
        set_preference(true);
        notifier.notify(QStringLiteral("<Title>"), QStringLiteral("x < y"),
                        QStringLiteral("a & b"));
        QTRY_COMPARE(m_service->received.size(), 1);
        QCOMPARE(m_service->received[0].summary, QStringLiteral("<Title>"));
        // Subtitle and text are escaped, the title above is not, and the line break that joins the
        // two stays as it is.
        QCOMPARE(m_service->received[0].body, QStringLiteral("x &lt; y\na &amp; b"));
    }

    void cleanupTestCase()
    {
        m_notifier.reset();
        m_service.reset();
    }
};

QRL_TEST_MAIN(TestNotifier)
#include "tst_QRLNotifier.moc"
