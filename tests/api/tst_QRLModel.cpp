/*
 * Checks how a model takes attributes from JSON into its Qt properties, how it announces them, and
 * how ids are normalized, compared and ordered. Most tests build a box from JSON text, update it
 * through update_attributes() and read the properties back by getter or by name. Two small
 * subclasses supply cases the plain box does not have: writable sub-object properties and a signal
 * that carries its value. The announcement tests rest on one order: all attributes of an update
 * are assigned first, and observers run after that.
 */
#include "QRLBox.h"
#include "QRLModel.h"
#include "QRLObserver.h"
#include "QRLSettings.h"
#include "QRLTestMain.h"
#include "QRLUser.h"

#include <QJsonDocument>
#include <QSignalSpy>

namespace {
// A box whose sub-objects are writable properties, as the per-box configurations will be.
class BoxWithSubObjects : public QRLBox
{
    Q_OBJECT
    Q_PROPERTY(QVariant ssh_tunnels MEMBER ssh_tunnels)
    Q_PROPERTY(QVariant file_sync MEMBER file_sync)
public:
    using QRLBox::QRLBox;
    // Start values that no JSON in the test contains, so an overwritten property shows at once.
    QVariant ssh_tunnels = QStringLiteral("own tunnels");
    QVariant file_sync = QStringLiteral("own sync");
};

// A model whose NOTIFY signal carries the new value (Qt allows it).
class Titled : public QRLModel
{
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE set_title NOTIFY title_changed)
public:
    QString title() const { return m_title; }
    void set_title(const QString &title)
    {
        m_title = title;
        // The setter emits on its own, yet an update through update_attributes() must reach
        // listeners once and not twice.
        Q_EMIT title_changed(m_title);
    }
Q_SIGNALS:
    void title_changed(const QString &title);

private:
    QString m_title;
};

// Malformed text gives an empty object, and an update with it changes nothing, so a typo in a
// literal shows up as a missing value and not as a parse error.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}
} // namespace

class tst_QRLModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QRLSettingsRecord settings;
        // The user part of a box's ssh_uri() comes from these settings, which gives the "quarlo@"
        // in the addresses expected below.
        settings.box_user = QStringLiteral("quarlo");
        qrl_install_settings(settings);
    }

    void update_attributes_sets_properties_by_name()
    {
        // Attributes are matched to properties by name. "unknown" has no property and is passed
        // over; "objectName" does exist, but belongs to QObject and not to a model, so it must
        // stay empty.
        QRLBox box(json(R"({"id": 42, "name": "web", "state": "running", "host": "h", "port": 2222,
                            "unknown": 1, "objectName": "not a model property"})"));
        QCOMPARE(box.id(), QVariant(qlonglong(42)));
        // The type is checked separately because QVariant compares numbers by value: an int 42
        // would pass the line above.
        QCOMPARE(box.id().metaType().id(), QMetaType::LongLong);
        QCOMPARE(box.object_id(), box.id());
        QCOMPARE(box.name(), QStringLiteral("web"));
        QCOMPARE(box.port(), QVariant(qlonglong(2222)));
        QVERIFY(box.objectName().isEmpty());
    }

    void box_sub_objects_never_come_from_the_service()
    {
        BoxWithSubObjects box;
        // The sub-object properties are writable and their names match, so it takes an explicit
        // exclusion in the update to keep them. "name" in the same update shows that the rest is
        // still applied.
        box.update_attributes(json(R"({"name": "b", "ssh_tunnels": {"x": 1}, "file_sync": "y"})"));
        QCOMPARE(box.name(), QStringLiteral("b"));
        QCOMPARE(box.ssh_tunnels, QVariant(QStringLiteral("own tunnels")));
        QCOMPARE(box.file_sync, QVariant(QStringLiteral("own sync")));
    }

    // Each row updates a box that starts with id 1, name "before" and port 22. A skipped value
    // therefore shows as one of these, and a cleared one as an invalid variant or a null string.
    void values_are_converted_to_the_property_type_data()
    {
        QTest::addColumn<QByteArray>("attributes");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QVariant>("expected");
        QTest::addRow("integral double id")
            << QByteArray(R"({"id": 7.0})") << "id" << QVariant(qlonglong(7));
        // id and port hold an integer or none: any other value is skipped.
        QTest::addRow("fractional id skipped")
            << QByteArray(R"({"id": 7.5})") << "id" << QVariant(qlonglong(1));
        QTest::addRow("text id skipped")
            << QByteArray(R"({"id": "a7"})") << "id" << QVariant(qlonglong(1));
        QTest::addRow("object id skipped")
            << QByteArray(R"({"id": {"a": 1}})") << "id" << QVariant(qlonglong(1));
        // The number is integral, but far outside the signed 64-bit range, so it is refused and
        // not clamped.
        QTest::addRow("id beyond the integers skipped")
            << QByteArray(R"({"id": 1e300})") << "id" << QVariant(qlonglong(1));
        // Null differs from an unusable value: it clears the id, while text or a fraction leaves
        // the old one standing.
        QTest::addRow("null id is none") << QByteArray(R"({"id": null})") << "id" << QVariant();
        QTest::addRow("object port skipped")
            << QByteArray(R"({"port": {"a": 1}})") << "port" << QVariant(qlonglong(22));
        // Text is not parsed into a number, even when its digits would fit.
        QTest::addRow("numeric text port skipped")
            << QByteArray(R"({"port": "2222"})") << "port" << QVariant(qlonglong(22));
        QTest::addRow("boolean port skipped")
            << QByteArray(R"({"port": true})") << "port" << QVariant(qlonglong(22));
        QTest::addRow("list port skipped")
            << QByteArray(R"({"port": [2222]})") << "port" << QVariant(qlonglong(22));
        QTest::addRow("null text is null")
            << QByteArray(R"({"name": null})") << "name" << QVariant(QString());
        QTest::addRow("number into text")
            << QByteArray(R"({"name": 5})") << "name" << QVariant(QStringLiteral("5"));
        // An object has no text form, so the old name stays; a number, as in the row before, does
        // convert.
        QTest::addRow("object into text ignored")
            << QByteArray(R"({"name": {"a": 1}})") << "name" << QVariant(QStringLiteral("before"));
        QTest::addRow("null port is none")
            << QByteArray(R"({"port": null})") << "port" << QVariant();
    }
    void values_are_converted_to_the_property_type()
    {
        QFETCH(QByteArray, attributes);
        QFETCH(QString, property);
        QFETCH(QVariant, expected);
        QRLBox box(json(R"({"id": 1, "name": "before", "port": 22})"));
        box.update_attributes(QJsonDocument::fromJson(attributes).object());
        const QVariant actual = box.property(property.toUtf8().constData());
        QCOMPARE(actual, expected);
        // States outright that "none" must come back as an invalid variant and not as some valid
        // value that compares equal.
        QCOMPARE(actual.isValid(), expected.isValid());
        // A null and an empty QString compare equal, so the difference needs its own check.
        if (expected.metaType().id() == QMetaType::QString)
            QCOMPARE(actual.toString().isNull(), expected.toString().isNull());
    }

    void every_assignment_notifies_even_without_change()
    {
        QRLBox box(json(R"({"id": 1, "state": "running"})"));
        // The spies are attached after construction, so they count the update alone.
        QSignalSpy state(&box, &QRLBox::state_changed);
        QSignalSpy id(&box, &QRLModel::id_changed);
        box.update_attributes(json(R"({"id": 1, "state": "running"})"));
        QCOMPARE(state.count(), 1);
        QCOMPARE(id.count(), 1);
    }

    // Every attribute is set before any observer runs, whatever the order of the properties.
    void observers_see_the_whole_update()
    {
        QRLBox box(json(R"({"id": 1, "state": "stopped"})"));
        QRLObserver observer;
        QStringList on_state, on_host, on_port;
        // The address is built from host and port, not from the state. Were the observer called as
        // soon as "state" was set, it would see a box without either.
        observer.observe(&box, QStringLiteral("state"),
                         [&](const QVariant &, const QRLChange &) { on_state << box.ssh_uri(); });
        // Looks the other way, from host back to state. With the observer on port reading the
        // name, this leaves no assignment order that could pass by luck if announcements were made
        // one by one.
        observer.observe(&box, QStringLiteral("host"), [&](const QVariant &, const QRLChange &) {
            on_host << box.state() + QLatin1Char(' ') + box.ssh_uri();
        });
        observer.observe(&box, QStringLiteral("port"),
                         [&](const QVariant &, const QRLChange &) { on_port << box.name(); });
        QSignalSpy ids(&box, &QRLModel::id_changed);
        box.update_attributes(
            json(R"({"state": "running", "host": "h", "port": 2222, "name": "n", "id": 1})"));
        QCOMPARE(on_state, QStringList{QStringLiteral("ssh://quarlo@h:2222")});
        QCOMPARE(on_host, QStringList{QStringLiteral("running ssh://quarlo@h:2222")});
        QCOMPARE(on_port, QStringList{QStringLiteral("n")});
        QCOMPARE(ids.count(), 1); // an unchanged value is still announced

        Titled titled;
        QSignalSpy titles(&titled, &Titled::title_changed);
        titled.update_attributes(json(R"({"title": "t"})"));
        // The signal takes an argument, so an announcement held back until the end must still
        // deliver the current title.
        QCOMPARE(titles.count(), 1);
        QCOMPARE(titles.first().first(), QVariant(QStringLiteral("t")));

        // With its signals blocked the object announces nothing, and the values are still set.
        box.blockSignals(true);
        box.update_attributes(json(R"({"state": "stopped"})"));
        box.blockSignals(false);
        QCOMPARE(box.state(), QStringLiteral("stopped"));
        // Still one entry: what was suppressed is dropped, not delivered later when signals are
        // unblocked.
        QCOMPARE(on_state.size(), 1);
    }

    void ids_compare_by_value_data()
    {
        QTest::addColumn<QVariant>("a");
        QTest::addColumn<QVariant>("b");
        QTest::addColumn<bool>("equal");
        // The operands are normalized before they are compared, so int, qlonglong and integral
        // double meet as the same number.
        QTest::addRow("7 and 7.0") << QVariant(7) << QVariant(7.0) << true;
        QTest::addRow("longlong and int") << QVariant(qlonglong(7)) << QVariant(7) << true;
        QTest::addRow("7 and 8") << QVariant(7) << QVariant(8) << false;
        QTest::addRow("7 and text 7") << QVariant(7) << QVariant(QStringLiteral("x")) << false;
        // These two are equal once converted to double, so the comparison has to stay in integers.
        QTest::addRow("2^53 and 2^53+1") << QVariant(qlonglong(9007199254740992))
                                         << QVariant(qlonglong(9007199254740993)) << false;
        QTest::addRow("2^63-1 and 2^63-2") << QVariant(qlonglong(9223372036854775807))
                                           << QVariant(qlonglong(9223372036854775806)) << false;
        QTest::addRow("2^63-1 and itself") << QVariant(qlonglong(9223372036854775807))
                                           << QVariant(qlonglong(9223372036854775807)) << true;
        QTest::addRow("none and none") << QVariant() << QVariant() << true;
        // A missing id is not the same as zero, though an invalid variant converts to 0.
        QTest::addRow("none and 0") << QVariant() << QVariant(0) << false;
    }
    void ids_compare_by_value()
    {
        QFETCH(QVariant, a);
        QFETCH(QVariant, b);
        QFETCH(bool, equal);
        QCOMPARE(QRLModel::ids_equal(QRLModel::normalized_id(a), QRLModel::normalized_id(b)),
                 equal);
    }

    void models_order_by_id_data()
    {
        QTest::addColumn<QByteArray>("low");
        QTest::addColumn<QByteArray>("high");
        // As text "10" sorts before "2", so this row demands numeric order.
        QTest::addRow("2 and 10") << QByteArray(R"({"id": 2})") << QByteArray(R"({"id": 10})");
        QTest::addRow("2^53 and 2^53+1") << QByteArray(R"({"id": 9007199254740992})")
                                         << QByteArray(R"({"id": 9007199254740993})");
        // Both round to 2^63 as doubles, and neither would then be less than the other.
        QTest::addRow("2^63-2 and 2^63-1") << QByteArray(R"({"id": 9223372036854775806})")
                                           << QByteArray(R"({"id": 9223372036854775807})");
    }
    void models_order_by_id()
    {
        QFETCH(QByteArray, low);
        QFETCH(QByteArray, high);
        QRLBox low_box(json(low.constData())), high_box(json(high.constData()));
        QVERIFY(low_box < high_box);
        // Checked in both directions, since an ordering that answered true each way would break
        // sorting.
        QVERIFY(!(high_box < low_box));
    }
};

QRL_TEST_MAIN(tst_QRLModel)
#include "tst_QRLModel.moc"
