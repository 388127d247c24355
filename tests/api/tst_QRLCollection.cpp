/*
 * Checks how a collection takes in server lists and which change records it announces on the way.
 * The merge tests load a starting list into a small concrete collection, then merge a second one
 * and compare the ids held, the identity of the objects and, through an observer attached in
 * between, the recorded changes. Helpers turn objects and records into short strings, so
 * expectations can be written as plain text. The last test drives the add, remove and clear
 * operations directly.
 */
#include "QRLCollection.h"
#include "QRLObserver.h"
#include "QRLPublicKey.h"
#include "QRLTestMain.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Smallest concrete collection: merges read their list from the "things" member and build new
// elements through make_model. No test here sends a request, so the path is just a value.
class Keys : public QRLCollection
{
public:
    QString resource_path() const override { return QStringLiteral("/things"); }
    QString json_root() const override { return QStringLiteral("things"); }
    Model make_model(const QJsonObject &attributes) const override
    {
        return std::make_shared<QRLPublicKey>(attributes);
    }
};

// Malformed text, or a top level that is not an object, gives an empty object and no parse error.
// A typo in a test's JSON therefore shows up as an answer without "things".
QJsonValue parse(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Precondition: every variant holds a pointer to a live QRLModel, because the result of the cast
// is used directly.
QString ids_of(const QVariantList &objects)
{
    QStringList ids;
    for (const QVariant &object : objects)
        ids << qobject_cast<QRLModel *>(object.value<QObject *>())->id().toString();
    return ids.join(QLatin1Char(','));
}

// Change records of `content` as text: "+3:4" (inserted at index 3, the object with id 4),
// "-1:2" (removed from index 1, the object with id 2).
class ChangeLog : public QRLObserver
{
public:
    explicit ChangeLog(QRLCollection *collection)
    {
        // The handler captures this, so the log must not be notified after it is gone; the tests
        // declare it after the collection, which destroys it first.
        observe(collection, QStringLiteral("content"),
                [this](const QVariant &, const QRLChange &change) {
                    QStringList indexes;
                    for (int index : change.indexes)
                        indexes << QString::number(index);
                    // An insertion carries the added objects in new_value, a removal the lost ones
                    // in old_value. Another kind is logged as "other", which no expected list
                    // contains, so it fails the test.
                    if (change.kind == QRLChange::Insertion)
                        records << QLatin1Char('+') + indexes.join(QLatin1Char(',')) +
                                       QLatin1Char(':') + ids_of(change.new_value.toList());
                    else if (change.kind == QRLChange::Removal)
                        records << QLatin1Char('-') + indexes.join(QLatin1Char(',')) +
                                       QLatin1Char(':') + ids_of(change.old_value.toList());
                    else
                        records << QStringLiteral("other");
                });
    }
    QStringList records;
};

QString content_ids(const QRLCollection &collection)
{
    QStringList ids;
    for (const auto &model : collection.content())
        ids << model->id().toString();
    return ids.join(QLatin1Char(','));
}

} // namespace

class tst_QRLCollection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void merge_data()
    {
        QTest::addColumn<QByteArray>("held");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QStringList>("records");
        // Id 4 is appended at index 3 first, then id 2 leaves index 1. The insertion is announced
        // before the removal, so removal indexes count in the list 1,2,3,4.
        QTest::addRow("update in place, append new, remove missing")
            << QByteArray(R"({"things": [{"id": 1}, {"id": 2}, {"id": 3}]})")
            << QByteArray(
                   R"({"things": [{"id": 3, "name": "c"}, {"id": 4}, {"id": 1, "name": "a"}]})")
            << "1,3,4" << QStringList{"+3:4", "-1:2"};
        // Both removals arrive as one record, with the indexes the objects had before it.
        QTest::addRow("empty list removes everything")
            << QByteArray(R"({"things": [{"id": 1}, {"id": 2}]})")
            << QByteArray(R"({"things": []})") << "" << QStringList{"-0,1:1,2"};
        // New entries are matched against the held objects, not against each other, so a repeated
        // new id makes two objects at indexes 0 and 1.
        QTest::addRow("same new id twice gives two objects")
            << QByteArray(R"({"things": []})")
            << QByteArray(R"({"things": [{"id": 5}, {"id": 5}]})") << "5,5"
            << QStringList{"+0,1:5,5"};
        // An attribute update on a held object produces no content record, hence the empty list.
        QTest::addRow("7.0 is the held 7")
            << QByteArray(R"({"things": [{"id": 7}]})")
            << QByteArray(R"({"things": [{"id": 7.0, "name": "n"}]})") << "7" << QStringList{};
        // Ids are exact 64-bit integers: neighbours from 2^53 up are different boxes.
        QTest::addRow("2^53 and 2^53+1 stay apart")
            << QByteArray(R"({"things": [{"id": 9007199254740992}, {"id": 9007199254740993}]})")
            << QByteArray(R"({"things": [{"id": 9007199254740993, "name": "b"},)"
                          R"( {"id": 9007199254740992, "name": "a"}]})")
            << "9007199254740992,9007199254740993" << QStringList{};
        // The new id goes in at index 1 while the old one still sits at 0; only then is index 0
        // removed.
        QTest::addRow("2^53+1 replaces 2^53")
            << QByteArray(R"({"things": [{"id": 9007199254740992}]})")
            << QByteArray(R"({"things": [{"id": 9007199254740993}]})") << "9007199254740993"
            << QStringList{"+1:9007199254740993", "-0:9007199254740992"};
        // As doubles both ids round to 2^63, so a comparison through double would take the second
        // for the held one and insert nothing.
        QTest::addRow("2^63-2 beside 2^63-1")
            << QByteArray(R"({"things": [{"id": 9223372036854775807}]})")
            << QByteArray(R"({"things": [{"id": 9223372036854775807, "name": "max"},)"
                          R"( {"id": 9223372036854775806, "name": "below"}]})")
            << "9223372036854775807,9223372036854775806" << QStringList{"+1:9223372036854775806"};
        // One bad element does not cost the others (nor the fetch: the list is still used).
        QTest::addRow("elements that are not objects are left out")
            << QByteArray(R"({"things": [{"id": 1}, {"id": 2}]})")
            << QByteArray(R"({"things": [{"id": 1, "name": "a"}, 2, "x", null, [], {"id": 3}]})")
            << "1,3" << QStringList{"+2:3", "-1:2"};
        // Held objects keep their places 1,2; the new ids 9 and 8 follow at indexes 2 and 3, in
        // the order of the answer.
        QTest::addRow("server order does not reorder")
            << QByteArray(R"({"things": [{"id": 1}, {"id": 2}]})")
            << QByteArray(R"({"things": [{"id": 9}, {"id": 2}, {"id": 1}, {"id": 8}]})")
            << "1,2,9,8" << QStringList{"+2,3:9,8"};
    }
    void merge()
    {
        QFETCH(QByteArray, held);
        QFETCH(QByteArray, answer);
        QFETCH(QString, content);
        QFETCH(QStringList, records);

        Keys keys;
        QVERIFY(!keys.merge(parse(held)));
        // These shared pointers keep removed objects alive, so a new object cannot reuse an old
        // address and pass the identity check by accident.
        const QList<QRLCollection::Model> before = keys.content();
        // Attached after the first merge, so the records cover the second one alone.
        ChangeLog log(&keys);
        QVERIFY(!keys.merge(parse(answer)));
        QCOMPARE(content_ids(keys), content);
        QCOMPARE(log.records, records);
        // Objects the server still lists keep their identity and get the new attributes.
        for (const auto &old : before) {
            // An id the answer dropped finds nothing here and is skipped; its removal is already
            // checked through the records.
            if (const auto now = keys.find_by_id(old->id())) {
                QCOMPARE(now, old);
                const QJsonArray listed = parse(answer).toObject().value("things").toArray();
                // Names are compared only where the answer gives one. In the 2^53 row this proves
                // that "a" and "b" each reached the right neighbour.
                for (const QJsonValue &entry : listed)
                    if (QRLModel::ids_equal(QRLModel::normalized_id(entry["id"].toVariant()),
                                            old->id()) &&
                        entry.toObject().contains("name"))
                        QCOMPARE(now->property("name").toString(), entry["name"].toString());
            }
        }
    }

    // The 30 s poll of a quiet account: the list merged last time is not merged again, but
    // anything that changed the held objects since (a push update, a removal) makes the next
    // merge a full one that brings back what the server lists.
    void repeated_list_merges_only_after_another_change()
    {
        const QByteArray list = R"({"things": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]})";
        Keys keys;
        QVERIFY(!keys.merge(parse(list)));
        const auto first = keys.find_by_id(1);
        int announced = 0;
        // Counts signals of the object with id 1, which shows whether a merge touched its name
        // even when the value ends up the same.
        QObject::connect(static_cast<QRLPublicKey *>(first.get()), &QRLPublicKey::name_changed,
                         [&announced] { ++announced; });
        ChangeLog log(&keys);

        QVERIFY(!keys.merge(parse(list)));
        QCOMPARE(announced, 0);

        // Changes the held object behind the list's back. The counter is reset afterwards so that
        // a signal from the push itself is not counted with the merge.
        first->update_attributes(QJsonObject{{"name", "pushed"}});
        announced = 0;
        // The text is the same as last time, yet this merge must run: it puts "a" back over
        // "pushed" with exactly one signal.
        QVERIFY(!keys.merge(parse(list)));
        QCOMPARE(first->property("name").toString(), QStringLiteral("a"));
        QCOMPARE(announced, 1);

        // Logs "-1:2"; the merge that follows creates id 2 again at index 1 and logs "+1:2".
        keys.remove_object(keys.find_by_id(2));
        QVERIFY(!keys.merge(parse(list)));
        QCOMPARE(content_ids(keys), QStringLiteral("1,2"));
        QCOMPARE(log.records, (QStringList{"-1:2", "+1:2"}));
        // With nothing changed since the last merge, the same list adds no third record.
        QVERIFY(!keys.merge(parse(list)));
        QCOMPARE(log.records.size(), 2);
    }

    // Held twice (the server once listed the id twice): later updates go to the first object.
    void held_duplicate_id_updates_the_first_object()
    {
        Keys keys;
        QVERIFY(!keys.merge(
            parse(R"({"things": [{"id": 5, "name": "first"}, {"id": 5, "name": "second"}]})")));
        const QList<QRLCollection::Model> held = keys.content();
        QCOMPARE(held.size(), 2);
        ChangeLog log(&keys);
        QVERIFY(!keys.merge(parse(R"({"things": [{"id": 5, "name": "new"}]})")));
        // The second object stays although the answer lists id 5 once: its id is still listed, so
        // it does not count as missing. It just no longer receives updates, as lookup by id yields
        // the first.
        QCOMPARE(keys.content(), held);
        QCOMPARE(held.at(0)->property("name").toString(), QStringLiteral("new"));
        QCOMPARE(held.at(1)->property("name").toString(), QStringLiteral("second"));
        QCOMPARE(keys.find_by_id(5), held.at(0));
        QVERIFY(log.records.isEmpty());
    }

    void unusable_answer_changes_nothing_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addRow("no root member") << QByteArray(R"({"other": []})");
        QTest::addRow("root is an object") << QByteArray(R"({"things": {"id": 1}})");
        // Differs from an empty list, which is valid and removes everything: a list with elements
        // of which none is an object is refused as a whole.
        QTest::addRow("no element is an object") << QByteArray(R"({"things": [2, "x"]})");
        QTest::addRow("not JSON") << QByteArray("<html>");
    }
    void unusable_answer_changes_nothing()
    {
        QFETCH(QByteArray, answer);
        Keys keys;
        QVERIFY(!keys.merge(parse(R"({"things": [{"id": 1, "name": "kept"}]})")));
        ChangeLog log(&keys);
        // Goes through QRLOAuthResponse instead of parse(), so the text that is not JSON takes the
        // response's own conversion before it reaches merge.
        const std::optional<QRLError> error = keys.merge(QRLOAuthResponse(200, answer).json());
        QVERIFY(error);
        QCOMPARE(error->domain, QRLModelErrorDomain);
        // The message has to name the root member that was looked for.
        QVERIFY(error->message.contains(QStringLiteral("things")));
        QCOMPARE(content_ids(keys), QStringLiteral("1"));
        QCOMPARE(keys.content().first()->property("name").toString(), QStringLiteral("kept"));
        QVERIFY(log.records.isEmpty());
    }

    void list_operations_announce_changes()
    {
        Keys keys;
        ChangeLog log(&keys);
        auto a = std::make_shared<QRLPublicKey>(parse(R"({"id": 1})").toObject());
        auto b = std::make_shared<QRLPublicKey>(parse(R"({"id": 2})").toObject());
        keys.add_object(a);
        // Adding does not look for duplicates: a is now held twice and the content is 1,2,1.
        keys.add_objects({b, a});
        // Lookup compares ids by number, so 2.0 finds the integer id 2; an unknown id gives null.
        QCOMPARE(keys.find_by_id(QVariant(2.0)), b);
        QCOMPARE(keys.find_by_id(QVariant(3)), nullptr);
        keys.remove_object(a); // every occurrence
        // Nothing is left to remove, so this call must stay silent; the "-0:2" record comes from
        // clear().
        keys.remove_objects({a});
        keys.clear();
        QCOMPARE(log.records, (QStringList{"+0:1", "+1,2:2,1", "-0,2:1,1", "-0:2"}));
        QCOMPARE(keys.count(), 0);
    }
};

QRL_TEST_MAIN(tst_QRLCollection)
#include "tst_QRLCollection.moc"
