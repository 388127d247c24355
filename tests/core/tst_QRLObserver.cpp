/*
 * Tests property observation by changing small QObject models and checking which callbacks ran, in
 * what order and with what change record. A setter emits its NOTIFY signal, QRLObserver reads the
 * key path again and calls its records, and those made by Log::record() append a Call to the log.
 * In-place list edits skip the signal and report through qrl_did_change_to_many(). Derived
 * properties have no signal and are heard through the key paths given to dependent_property().
 * Counting the receivers of a signal shows whether registrations were shared and torn down.
 */
#include "QRLObserver.h"
#include "QRLTestMain.h"

#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <memory>

// A model object: a value that can be none, a sub-object for key paths, an ordered to-many list.
class Node : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value WRITE set_value NOTIFY value_changed)
    Q_PROPERTY(Node *child READ child WRITE set_child NOTIFY child_changed)
    Q_PROPERTY(QVariantList items READ items WRITE set_items NOTIFY items_changed)
    Q_PROPERTY(QVariantMap info READ info WRITE set_info NOTIFY info_changed)
    Q_PROPERTY(QString name READ name CONSTANT)

public:
    explicit Node(QVariant value = {}, Node *child = nullptr)
        : _value(std::move(value)), _child(child)
    {}

    QVariant value() const { return _value; }
    // Emits even when the value is unchanged. The filtering tests depend on that: it is left to
    // the observer to drop a change from 7 to 7.
    void set_value(const QVariant &value)
    {
        _value = value;
        Q_EMIT value_changed();
    }
    Node *child() const { return _child; }
    void set_child(Node *child)
    {
        _child = child;
        Q_EMIT child_changed();
    }
    QVariantList items() const { return _items; }
    void set_items(const QVariantList &items)
    {
        _items = items;
        Q_EMIT items_changed();
    }
    QVariantMap info() const { return _info; }
    void set_info(const QVariantMap &info)
    {
        _info = info;
        Q_EMIT info_changed();
    }
    QString name() const { return QStringLiteral("node"); }

    // The list is edited before the report, so callbacks that read the property see the new
    // contents. items_changed is not emitted, as that is how set_items() announces a Setting of
    // the whole list. index may run from 0 to the list size.
    void insert_item(int index, const QVariant &item)
    {
        _items.insert(index, item);
        qrl_did_change_to_many(this, "items",
                               {QRLChange::Insertion, QVariantList{item}, {}, {index}});
    }
    void remove_item(int index)
    {
        // takeAt() removes the element and hands it over for the change record, which needs it
        // once it has left the list. index must name an existing element.
        const QVariant item = _items.takeAt(index);
        qrl_did_change_to_many(this, "items",
                               {QRLChange::Removal, {}, QVariantList{item}, {index}});
    }
    void replace_item(int index, const QVariant &item)
    {
        // Keeps the old element for the change record while the new one takes its place;
        // afterwards it could no longer be read from the list.
        const QVariant old = std::exchange(_items[index], item);
        qrl_did_change_to_many(
            this, "items",
            {QRLChange::Replacement, QVariantList{item}, QVariantList{old}, {index}});
    }

    // QObject::receivers() is protected, so the node has to expose the count itself. It counts
    // connections to the signal, which lets a test see a leftover one even when no callback runs.
    int value_registrations() const { return receivers(SIGNAL(value_changed())); }
    int child_registrations() const { return receivers(SIGNAL(child_changed())); }

Q_SIGNALS:
    void value_changed();
    void child_changed();
    void items_changed();
    void info_changed();

private:
    QVariant _value;
    // Not owned: the test that made the child decides when it dies. The pointer then reads as null
    // without child_changed being emitted.
    QPointer<Node> _child;
    QVariantList _items;
    QVariantMap _info;
};

// Derived `connected`: true when the push client is connected and the own flag is on.
class Hub : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Node *pusher READ pusher WRITE set_pusher NOTIFY pusher_changed)
    Q_PROPERTY(bool flag READ flag WRITE set_flag NOTIFY flag_changed)
    Q_PROPERTY(bool connected READ connected)
    Q_PROPERTY(QString summary READ summary)

public:
    Hub()
    {
        // The declarations belong to the class, yet they run in each constructor call, so
        // repeating them must add nothing. derived_property_across_objects() builds two hubs and
        // still expects exactly two key paths for "connected".
        dependent_property(&Hub::staticMetaObject, "connected", {"pusher.value", "flag"});
        dependent_property(&Hub::staticMetaObject, "summary", {"connected", "pusher.items"});
    }
    Node *pusher() const { return _pusher; }
    void set_pusher(Node *pusher)
    {
        _pusher = pusher;
        Q_EMIT pusher_changed();
    }
    bool flag() const { return _flag; }
    void set_flag(bool flag)
    {
        _flag = flag;
        Q_EMIT flag_changed();
    }
    // _pusher is tested on each read because it can be null, both before set_pusher() and after
    // the node is destroyed.
    bool connected() const { return _flag && _pusher && _pusher->value().toBool(); }
    // Counts 0 items without a pusher, so a hub that has none reads "off/0".
    QString summary() const
    {
        return QStringLiteral("%1/%2")
            .arg(connected() ? "on" : "off")
            .arg(_pusher ? _pusher->items().size() : 0);
    }

Q_SIGNALS:
    void pusher_changed();
    void flag_changed();

private:
    QPointer<Node> _pusher;
    bool _flag = true;
};

// Declares nothing of its own, so what the tests find on it has come from Hub.
class SubHub : public Hub
{
    Q_OBJECT
};

// Two derived properties declared (by mistake) as depending on each other.
class Loop : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int source READ source WRITE set_source NOTIFY source_changed)
    Q_PROPERTY(int a READ a)
    Q_PROPERTY(int b READ b)

public:
    // The cycle exists in the declarations alone. Both getters compute from _source, so reading a
    // or b cannot recurse; following the dependencies could.
    Loop()
    {
        dependent_property(&Loop::staticMetaObject, "a", {"b", "source"});
        dependent_property(&Loop::staticMetaObject, "b", {"a", "source"});
    }
    int source() const { return _source; }
    void set_source(int source)
    {
        _source = source;
        Q_EMIT source_changed();
    }
    int a() const { return 2 * _source; }
    int b() const { return 3 * _source; }
    int source_registrations() const { return receivers(SIGNAL(source_changed())); }

Q_SIGNALS:
    void source_changed();

private:
    int _source = 0;
};

namespace {

// One delivery. value is what the callback was handed, while change.new_value is what that change
// had set; the two differ when a nested change came in between.
struct Call
{
    QString tag;
    QVariant value;
    QRLChange change;
    Qt::HANDLE thread;
};

// Records every callback it is given, tagged.
struct Log
{
    QList<Call> calls;
    // The callback keeps a pointer to this log, so the log must stay at its address as long as the
    // callback can run. Appending takes no lock, so callbacks from two threads must not overlap.
    QRLObservationCallback record(const QString &tag)
    {
        return [this, tag](const QVariant &value, const QRLChange &change) {
            calls.append({tag, value, change, QThread::currentThreadId()});
        };
    }
    QStringList tags() const
    {
        QStringList out;
        for (const Call &call : calls)
            out << call.tag;
        return out;
    }
};

} // namespace

class tst_QRLObserver : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void records_of_a_pair_share_one_registration();
    void equality_filtering_data();
    void equality_filtering();
    void initial_delivery_data();
    void initial_delivery();
    void stop_observing_ends_every_record_of_the_pair();
    void callbacks_read_the_value_at_call_time();
    void callbacks_may_stop_observe_and_destroy();
    void g_data();
    void g();
    void key_path_depth_three_with_middle_replaced();
    void intermediate_object_destroyed();
    void to_many_data();
    void to_many();
    void derived_property_across_objects();
    void derived_property_of_derived_property_and_to_many();
    void derived_dependency_cycle_is_cut();
    void notifications_run_on_the_changing_thread();
    void observer_destroyed_with_observations();
    void target_destroyed_with_observations();
    void a_dead_path_fails_loudly_data();
    void a_dead_path_fails_loudly();
    // Does its work only in the child process started by a_dead_path_fails_loudly(), but has to be
    // a test slot so that it can be picked by name on the command line.
    void use_the_dead_path();
};

void tst_QRLObserver::records_of_a_pair_share_one_registration()
{
    Node node(1);
    QRLObserver observer;
    Log log;
    observer.observe(&node, "value", log.record("first"));
    observer.observe(&node, "value", log.record("second"));
    // Two records, one connection: the registration belongs to the observer, object and key path
    // together, not to the record.
    QCOMPARE(node.value_registrations(), 1);

    node.set_value(2);
    QCOMPARE(log.tags(), QStringList({"first", "second"}));
    QCOMPARE(log.calls[0].change.kind, QRLChange::Setting);
    QCOMPARE(log.calls[0].change.new_value, QVariant(2));
    QCOMPARE(log.calls[0].change.old_value, QVariant(1));

    // A second observer has its own registration; different key paths are different pairs.
    QRLObserver other;
    other.observe(&node, "value", log.record("other"));
    observer.observe(&node, "child.value", log.record("path"));
    // One for each observer. The path child.value adds none to this signal: the node has no child,
    // so there is no second object whose value could be followed.
    QCOMPARE(node.value_registrations(), 2);
}

void tst_QRLObserver::equality_filtering_data()
{
    // plain_runs tells whether the record without `always` should hear the change. The `always`
    // record is expected to run in each row.
    QTest::addColumn<QVariant>("before");
    QTest::addColumn<QVariant>("after");
    QTest::addColumn<bool>("plain_runs");

    QTest::addRow("same int") << QVariant(7) << QVariant(7) << false;
    QTest::addRow("same string") << QVariant("a") << QVariant("a") << false;
    QTest::addRow("equal list") << QVariant(QVariantList{1, "x"}) << QVariant(QVariantList{1, "x"})
                                << false;
    QTest::addRow("none to none") << QVariant() << QVariant() << false;
    QTest::addRow("null object is none")
        << QVariant() << QVariant::fromValue(static_cast<QObject *>(nullptr)) << false;
    QTest::addRow("changed int") << QVariant(7) << QVariant(8) << true;
    QTest::addRow("value to none") << QVariant(7) << QVariant() << true;
    QTest::addRow("none to value") << QVariant() << QVariant(false) << true;
    QTest::addRow("empty string is a value") << QVariant() << QVariant("") << true;
}

void tst_QRLObserver::equality_filtering()
{
    QFETCH(QVariant, before);
    QFETCH(QVariant, after);
    QFETCH(bool, plain_runs);

    Node node(before);
    QRLObserver observer;
    Log log;
    observer.observe(&node, "value", log.record("plain"));
    observer.observe(&node, "value", {.always = true}, log.record("always"));

    node.set_value(after);
    QCOMPARE(log.tags(), plain_runs ? QStringList({"plain", "always"}) : QStringList({"always"}));
    const Call &last = log.calls.last();
    // None reaches callbacks as an invalid QVariant, even when the property holds a typed null
    // pointer. That is why the test asks after.isNull(): in the "null object is none" row `after`
    // itself is a valid variant.
    QCOMPARE(last.value.isValid(), !after.isNull());
    if (!after.isNull())
        QCOMPARE(last.value, after);
    QCOMPARE(last.change.new_value.isValid(), !after.isNull());
    QCOMPARE(last.change.old_value.isValid(), !before.isNull());
}

void tst_QRLObserver::initial_delivery_data()
{
    QTest::addColumn<QVariant>("current");
    QTest::addColumn<bool>("always");
    QTest::addColumn<QStringList>("expected");

    // The two none rows leave out "earlier always", which the test puts in front. So "none" really
    // expects that one call, and "none, always" expects it followed by "new".
    QTest::addRow("none") << QVariant() << false << QStringList{};
    QTest::addRow("none, always") << QVariant() << true << QStringList{"new"};
    QTest::addRow("value reaches every record")
        << QVariant(5) << false << QStringList{"earlier", "earlier always", "new"};
    QTest::addRow("false is a value")
        << QVariant(false) << false << QStringList{"earlier", "earlier always", "new"};
}

void tst_QRLObserver::initial_delivery()
{
    QFETCH(QVariant, current);
    QFETCH(bool, always);
    QFETCH(QStringList, expected);

    Node node(current);
    QRLObserver observer;
    Log log;
    observer.observe(&node, "value", log.record("earlier"));
    observer.observe(&node, "value", {.always = true}, log.record("earlier always"));
    QVERIFY(log.calls.isEmpty());

    // The initial delivery acts as a change from none to the current value and goes to the whole
    // pair. For 5 that passes the equality filter and three callbacks run; for none it is none to
    // none, so just the `always` records hear it.
    observer.observe(&node, "value", {.initial = true, .always = always}, log.record("new"));
    // With none, the earlier `always` record hears the synthetic delivery too.
    if (current.isNull())
        expected.prepend("earlier always");
    QCOMPARE(log.tags(), expected);
    for (const Call &call : log.calls) {
        QCOMPARE(call.change.kind, QRLChange::Setting);
        QVERIFY(!call.change.old_value.isValid());
        QCOMPARE(call.value, current.isNull() ? QVariant() : current);
    }
    QCOMPARE(node.value_registrations(), 1);
}

void tst_QRLObserver::stop_observing_ends_every_record_of_the_pair()
{
    Node node(1);
    QRLObserver observer;
    Log log;
    observer.observe(&node, "value", log.record("a"));
    observer.observe(&node, "value", {.always = true}, log.record("b"));
    observer.observe(&node, "child.value", log.record("other pair"));

    observer.stop_observing(&node, "value");
    QCOMPARE(node.value_registrations(), 0);
    // One real change and one repeat: the first would wake either record if it were still there,
    // the second would wake the `always` one again.
    node.set_value(2);
    node.set_value(2);
    QVERIFY(log.calls.isEmpty());

    // Unknown pairs are ignored, including a second stop of the same pair.
    observer.stop_observing(&node, "value");
    observer.stop_observing(&node, "nothing");
    Node stranger;
    observer.stop_observing(&stranger, "value");
    QRLObserver fresh;
    fresh.stop_observing(&node, "value");

    // Observing again starts afresh: only the new record runs.
    observer.observe(&node, "value", log.record("again"));
    node.set_value(3);
    QCOMPARE(log.tags(), QStringList({"again"}));
    // The old value is 2, set while the pair was not observed. The baseline is read when observing
    // starts and not kept from before the stop, when it was 1.
    QCOMPARE(log.calls[0].change.old_value, QVariant(2));
}

void tst_QRLObserver::callbacks_read_the_value_at_call_time()
{
    Node node(0);
    QRLObserver observer;
    Log log;
    // value is 1 in the outer call alone. The nested call gets 2 and changes nothing, so the
    // recursion ends one level deep.
    observer.observe(&node, "value", [&](const QVariant &value, const QRLChange &change) {
        log.calls.append({"first", value, change, nullptr});
        if (value == QVariant(1))
            node.set_value(2); // a nested change, delivered at once
    });
    observer.observe(&node, "value", log.record("second"));

    node.set_value(1);
    // By change record the four calls are 0 -> 1, 1 -> 2, 1 -> 2 and 0 -> 1.
    QCOMPARE(log.tags(), QStringList({"first", "first", "second", "second"}));
    // The nested change 1 -> 2 reaches both records before the outer dispatch resumes.
    QCOMPARE(log.calls[1].value, QVariant(2));
    QCOMPARE(log.calls[1].change.old_value, QVariant(1));
    QCOMPARE(log.calls[2].value, QVariant(2));
    // The outer record for 0 -> 1 runs last, with the value of now and its own change record.
    QCOMPARE(log.calls[3].value, QVariant(2));
    QCOMPARE(log.calls[3].change.new_value, QVariant(1));
    QCOMPARE(log.calls[3].change.old_value, QVariant(0));
}

void tst_QRLObserver::callbacks_may_stop_observe_and_destroy()
{
    // Stopping the pair from its first callback: the later records of the pair do not run.
    {
        Node node(0);
        QRLObserver observer;
        Log log;
        observer.observe(&node, "value", [&](const QVariant &, const QRLChange &) {
            log.calls.append({"stopper", {}, {}, nullptr});
            observer.stop_observing(&node, "value");
        });
        observer.observe(&node, "value", log.record("later"));
        node.set_value(1);
        // The second change shows that the pair stays stopped, and not merely that the running
        // dispatch was cut short.
        node.set_value(2);
        QCOMPARE(log.tags(), QStringList({"stopper"}));
    }
    // Adding a record from a callback: it hears the next change, not the running one.
    {
        Node node(0);
        QRLObserver observer;
        Log log;
        observer.observe(&node, "value", [&](const QVariant &, const QRLChange &) {
            log.calls.append({"adder", {}, {}, nullptr});
            // Adds one more record on each run. The one added during the second change stays
            // silent for that change, so the tags end with a single "added" although two such
            // records exist by then.
            observer.observe(&node, "value", log.record("added"));
        });
        node.set_value(1);
        QCOMPARE(log.tags(), QStringList({"adder"}));
        node.set_value(2);
        QCOMPARE(log.tags(), QStringList({"adder", "adder", "added"}));
    }
    // Destroying the observer from its callback, then the target from another observer's.
    {
        auto node = std::make_unique<Node>(0);
        auto observer = std::make_unique<QRLObserver>();
        QRLObserver survivor;
        Log log;
        observer->observe(node.get(), "value", [&](const QVariant &, const QRLChange &) {
            log.calls.append({"doomed observer", {}, {}, nullptr});
            // Destroys the observer whose callback is running, so its remaining record "never"
            // must be skipped. The survivor has its own registration on the node and still gets
            // its turn.
            observer.reset();
        });
        observer->observe(node.get(), "value", log.record("never"));
        survivor.observe(node.get(), "value", [&](const QVariant &, const QRLChange &) {
            log.calls.append({"target killer", {}, {}, nullptr});
            // Deletes the node in the middle of its own set_value(). That works because the setter
            // touches no member after its emit; a statement added there would use a dead object.
            node.reset();
        });
        survivor.observe(node.get(), "value", log.record("never either"));
        node->set_value(1);
        QVERIFY(!observer);
        QVERIFY(!node);
        QCOMPARE(log.tags(), QStringList({"doomed observer", "target killer"}));
    }
}

void tst_QRLObserver::g_data()
{
    // The chain read here is root (1), middle (2), leaf (3), and the leaf has no child. Paths that
    // go on past the leaf therefore expect none.
    QTest::addColumn<QString>("key_path");
    QTest::addColumn<QVariant>("expected");

    QTest::addRow("own property") << "value" << QVariant(1);
    QTest::addRow("depth two") << "child.value" << QVariant(2);
    QTest::addRow("depth three") << "child.child.value" << QVariant(3);
    QTest::addRow("none along the path") << "child.child.child.value" << QVariant();
    QTest::addRow("null object is none") << "child.child.child" << QVariant();
    QTest::addRow("none value") << "child.child.child.child" << QVariant();
    // Reading an unknown property gives none, while observing one aborts where key paths are
    // strict, as a_dead_path_fails_loudly() checks.
    QTest::addRow("unknown property") << "child.missing" << QVariant();
    QTest::addRow("constant property") << "name" << QVariant("node");
    QTest::addRow("into a map") << "info.host" << QVariant("example.test");
    QTest::addRow("missing map key") << "info.port" << QVariant();
    // A key applied to a list is read from each element. Node a gives 10 and node b has no value;
    // its none stays in the result as an invalid entry, so positions still match those of the
    // list.
    QTest::addRow("through a list") << "items.value" << QVariant(QVariantList{10, QVariant()});
}

void tst_QRLObserver::g()
{
    QFETCH(QString, key_path);
    QFETCH(QVariant, expected);

    Node leaf(3);
    Node middle(2, &leaf);
    Node root(1, &middle);
    root.set_info({{"host", "example.test"}});
    Node a(10);
    Node b;
    root.set_items({QVariant::fromValue(&a), QVariant::fromValue(&b)});

    // Inside this class the test function g() hides the global one, hence the :: prefix.
    QCOMPARE(::g(&root, key_path), expected);
    QCOMPARE(::g(nullptr, key_path), QVariant());
}

void tst_QRLObserver::key_path_depth_three_with_middle_replaced()
{
    // Held by owning pointers so that both can be destroyed in the middle of the test, once the
    // path has moved on to other objects.
    auto leaf = std::make_unique<Node>("leaf");
    auto middle = std::make_unique<Node>(QVariant(), leaf.get());
    Node root(QVariant(), middle.get());
    QRLObserver observer;
    Log log;
    observer.observe(&root, "child.child.value", log.record("end"));

    leaf->set_value("leaf 2");
    QCOMPARE(log.calls.size(), 1);
    QCOMPARE(log.calls.last().value, QVariant("leaf 2"));
    QCOMPARE(log.calls.last().change.old_value, QVariant("leaf"));

    // Replace the middle object: the path re-wires and reports the new end value.
    Node other_leaf("other leaf");
    Node other_middle(QVariant(), &other_leaf);
    root.set_child(&other_middle);
    QCOMPARE(log.calls.size(), 2);
    QCOMPARE(log.calls.last().value, QVariant("other leaf"));
    QCOMPARE(log.calls.last().change.new_value, QVariant("other leaf"));
    QCOMPARE(log.calls.last().change.old_value, QVariant("leaf 2"));
    // Both links below the root have to be released. Checked by count while the two objects still
    // live, since the equality filter could hide a leftover connection.
    QCOMPARE(middle->child_registrations(), 0);
    QCOMPARE(leaf->value_registrations(), 0);

    // The old objects are no longer on the path; the new ones are.
    leaf->set_value("ignored");
    middle->set_child(nullptr);
    QCOMPARE(log.calls.size(), 2);
    // Destroying them later is no event of the path: no false "none", and the path stays wired.
    middle.reset();
    leaf.reset();
    QCOMPARE(log.calls.size(), 2);
    other_leaf.set_value("new leaf");
    QCOMPARE(log.calls.size(), 3);
    QCOMPARE(log.calls.last().value, QVariant("new leaf"));

    // Replacing the leaf below the new middle, then cutting the path.
    Node third_leaf("third");
    other_middle.set_child(&third_leaf);
    QCOMPARE(log.calls.last().value, QVariant("third"));
    // The third leaf was the fourth call and this is the fifth. With a null child the path has no
    // end value, so none is reported.
    root.set_child(nullptr);
    QCOMPARE(log.calls.size(), 5);
    QVERIFY(!log.calls.last().value.isValid());
    QCOMPARE(log.calls.last().change.old_value, QVariant("third"));
    third_leaf.set_value("unseen");
    QCOMPARE(log.calls.size(), 5);

    // Re-assigning the same middle object is an unchanged value: filtered.
    root.set_child(&other_middle);
    // Joining the path again is a change from none to "unseen", the value that was set while the
    // path was cut.
    QCOMPARE(log.calls.size(), 6);
    root.set_child(&other_middle);
    QCOMPARE(log.calls.size(), 6);
}

void tst_QRLObserver::intermediate_object_destroyed()
{
    auto leaf = std::make_unique<Node>(1);
    Node middle(QVariant(), leaf.get());
    Node root(QVariant(), &middle);
    QRLObserver observer;
    Log log;
    observer.observe(&root, "child.child.value", log.record("end"));

    leaf.reset(); // the middle object's QPointer turns null; nothing is emitted by the model
    // The observer has to notice the destruction without a NOTIFY signal. Losing an object inside
    // the path counts as a change to none, unlike losing the observed object itself, which
    // target_destroyed_with_observations() expects to be silent.
    QCOMPARE(log.calls.size(), 1);
    QVERIFY(!log.calls.last().value.isValid());
    QCOMPARE(log.calls.last().change.old_value, QVariant(1));

    Node new_leaf(2);
    // The part of the path above the lost leaf has stayed wired, so setting a new child on the
    // middle object is enough to bring the value back.
    middle.set_child(&new_leaf);
    QCOMPARE(log.calls.size(), 2);
    QCOMPARE(log.calls.last().value, QVariant(2));
}

void tst_QRLObserver::to_many_data()
{
    // Each row edits index 1 of the list a, b. An invalid variant marks the side that a change
    // does not have: no old elements for an insertion, no new ones for a removal.
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QVariant>("new_elements");
    QTest::addColumn<QVariant>("old_elements");
    QTest::addColumn<QVariantList>("list_after");

    QTest::addRow("insertion") << "insert" << int(QRLChange::Insertion)
                               << QVariant(QVariantList{"x"}) << QVariant()
                               << QVariantList{"a", "x", "b"};
    QTest::addRow("removal") << "remove" << int(QRLChange::Removal) << QVariant()
                             << QVariant(QVariantList{"b"}) << QVariantList{"a"};
    QTest::addRow("replacement") << "replace" << int(QRLChange::Replacement)
                                 << QVariant(QVariantList{"y"}) << QVariant(QVariantList{"b"})
                                 << QVariantList{"a", "y"};
}

void tst_QRLObserver::to_many()
{
    QFETCH(QString, operation);
    QFETCH(int, kind);
    QFETCH(QVariant, new_elements);
    QFETCH(QVariant, old_elements);
    QFETCH(QVariantList, list_after);

    Node owner;
    // Filled before observing starts, so this Setting does not show up in the log.
    owner.set_items({"a", "b"});
    Node root(QVariant(), &owner);
    QRLObserver observer;
    Log log;
    observer.observe(&owner, "items", log.record("direct"));
    observer.observe(&root, "child.items", log.record("path"));
    QRLObserver unrelated;
    unrelated.observe(&owner, "value", log.record("other property"));

    if (operation == "insert")
        owner.insert_item(1, "x");
    else if (operation == "remove")
        owner.remove_item(1);
    else
        owner.replace_item(1, "y");

    QCOMPARE(log.tags(), QStringList({"direct", "path"}));
    // The path record must get the same change record as the direct one. value is the whole list
    // after the edit, while new_value and old_value hold just the elements concerned.
    for (const Call &call : log.calls) {
        QCOMPARE(int(call.change.kind), kind);
        QCOMPARE(call.change.new_value, new_elements);
        QCOMPARE(call.change.old_value, old_elements);
        QCOMPARE(call.change.indexes, QList<int>{1});
        QCOMPARE(call.value, QVariant(list_after));
    }

    // Replacing the whole list afterwards reports the list as it was after the in-place change.
    log.calls.clear();
    owner.set_items({"z"});
    QCOMPARE(log.calls.size(), 2);
    QCOMPARE(log.calls[0].change.kind, QRLChange::Setting);
    QCOMPARE(log.calls[0].change.old_value, QVariant(list_after));
}

void tst_QRLObserver::derived_property_across_objects()
{
    Node pusher(false);
    Hub hub;
    hub.set_pusher(&pusher);
    QRLObserver observer;
    Log log;
    observer.observe(&hub, "connected", log.record("plain"));
    observer.observe(&hub, "connected", {.always = true}, log.record("always"));

    pusher.set_value(true); // the push client connects
    QCOMPARE(log.tags(), QStringList({"plain", "always"}));
    QCOMPARE(log.calls[0].value, QVariant(true));
    QCOMPARE(log.calls[0].change.new_value, QVariant(true));
    QCOMPARE(log.calls[0].change.old_value, QVariant(false));

    // A dependency changes but the derived value does not: only `always` runs.
    log.calls.clear();
    // The pusher's value goes from true to 1, and toBool() gives true for both, so connected does
    // not move.
    pusher.set_value(1);
    QCOMPARE(log.tags(), QStringList({"always"}));

    // Own dependency, and replacing the object a dependency path walks through.
    log.calls.clear();
    hub.set_flag(false);
    QCOMPARE(log.tags(), QStringList({"plain", "always"}));
    QCOMPARE(log.calls[0].value, QVariant(false));
    hub.set_flag(true);
    Node other(false);
    log.calls.clear();
    // The old pusher still holds 1 and the flag is on again, so connected goes from true to false
    // through the swap of objects alone.
    hub.set_pusher(&other);
    QCOMPARE(log.tags(), QStringList({"plain", "always"}));
    QCOMPARE(log.calls[0].value, QVariant(false));
    log.calls.clear();
    pusher.set_value(false); // the old push client is off the path
    QVERIFY(log.calls.isEmpty());
    other.set_value(true);
    QCOMPARE(log.tags(), QStringList({"plain", "always"}));

    // Declarations are inherited and answer the class-level query.
    SubHub sub;
    // other holds true by now, so connected starts out true and clearing the flag below is a real
    // change.
    sub.set_pusher(&other);
    log.calls.clear();
    observer.observe(&sub, "connected", log.record("subclass"));
    sub.set_flag(false);
    QCOMPARE(log.tags(), QStringList({"subclass"}));
    QCOMPARE(key_paths_for_values_affecting(&SubHub::staticMetaObject, "connected"),
             QStringList({"pusher.value", "flag"}));
    // A stored property without declared dependencies gives an empty list.
    QVERIFY(key_paths_for_values_affecting(&SubHub::staticMetaObject, "flag").isEmpty());
}

void tst_QRLObserver::derived_property_of_derived_property_and_to_many()
{
    Node pusher(true);
    Hub hub;
    hub.set_pusher(&pusher);
    QRLObserver observer;
    Log log;
    // `summary` depends on the derived `connected` and on the to-many "pusher.items".
    observer.observe(&hub, "summary", log.record("summary"));
    QCOMPARE(::g(&hub, "summary"), QVariant("on/0"));

    // Travels two steps: the flag changes connected, and that changes summary from "on/0" to
    // "off/0".
    hub.set_flag(false);
    QCOMPARE(log.calls.size(), 1);
    QCOMPARE(log.calls.last().value, QVariant("off/0"));
    // The list itself reports an Insertion, but summary is a string computed anew. Its observer
    // therefore gets a Setting with the whole old and new string, and no element or index.
    pusher.insert_item(0, "tunnel");
    QCOMPARE(log.calls.size(), 2);
    QCOMPARE(log.calls.last().change.kind, QRLChange::Setting);
    QCOMPARE(log.calls.last().value, QVariant("off/1"));
    QCOMPARE(log.calls.last().change.old_value, QVariant("off/0"));
}

void tst_QRLObserver::derived_dependency_cycle_is_cut()
{
    Loop loop;
    QRLObserver observer;
    Log log;
    // Has to come before observe(), which prints the warning. Qt Test also fails the function if
    // the announced message does not appear, so this line is a check as well.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Loop::a depends on itself"));
    observer.observe(&loop, "a", log.record("a"));
    // "a" -> {"b" -> {"a" (cut), "source"}, "source"}
    QCOMPARE(loop.source_registrations(), 2);
    // source is heard through both registrations, yet the callback runs once: a goes from 0 to 2,
    // and hearing of the same change again finds 2 unchanged, which is filtered.
    loop.set_source(1);
    QCOMPARE(log.tags(), QStringList({"a"}));
    QCOMPARE(log.calls[0].value, QVariant(2));
}

void tst_QRLObserver::notifications_run_on_the_changing_thread()
{
    Node node(0);
    QRLObserver observer;
    Log log;
    observer.observe(&node, "value", log.record("main observer"));

    Qt::HANDLE worker_id = nullptr;
    QList<Call> worker_calls;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        worker_id = QThread::currentThreadId();
        node.set_value(1); // observed on the main thread, changed here
        // Observing from this thread, an object living on the main thread.
        QRLObserver local;
        local.observe(&node, "value", [&](const QVariant &value, const QRLChange &change) {
            worker_calls.append({"worker observer", value, change, QThread::currentThreadId()});
        });
        node.set_value(2);
    }));
    worker->start();
    // The main thread blocks here and runs no event loop, so deliveries queued to it would leave
    // the log empty below. Blocking also keeps it away from the log and worker_calls while the
    // worker appends to them.
    QVERIFY(worker->wait(QDeadlineTimer(10000)));

    QCOMPARE(log.calls.size(), 2);
    QCOMPARE(log.calls[0].thread, worker_id);
    QCOMPARE(log.calls[1].value, QVariant(2));
    // The worker's observer was added after the change to 1, so it hears just the change to 2.
    QCOMPARE(worker_calls.size(), 1);
    QCOMPARE(worker_calls[0].thread, worker_id);
    QCOMPARE(node.value_registrations(), 1); // the worker's observer is gone

    node.set_value(3);
    QCOMPARE(log.calls.last().thread, QThread::currentThreadId());
}

void tst_QRLObserver::observer_destroyed_with_observations()
{
    Node leaf(1);
    Node root(QVariant(), &leaf);
    Log log;
    {
        QRLObserver observer;
        observer.observe(&root, "child.value", log.record("gone"));
        observer.observe(&root, "value", log.record("gone"));
        observer.observe(&leaf, "value", log.record("gone"));
        // Two pairs end at the leaf: child.value seen from the root, and value on the leaf itself.
        QCOMPARE(leaf.value_registrations(), 2);
    }
    QCOMPARE(leaf.value_registrations(), 0);
    QCOMPARE(root.child_registrations(), 0);
    QCOMPARE(root.value_registrations(), 0);
    leaf.set_value(2);
    root.set_value(2);
    QVERIFY(log.calls.isEmpty());

    // stop_observing_all is the same tear-down, keeping the observer usable.
    QRLObserver observer;
    observer.observe(&root, "child.value", log.record("a"));
    observer.stop_observing_all();
    leaf.set_value(3);
    QVERIFY(log.calls.isEmpty());
    // Observes the same pair again: the new record must work and record "a" must not come back
    // with it.
    observer.observe(&root, "child.value", log.record("b"));
    leaf.set_value(4);
    QCOMPARE(log.tags(), QStringList({"b"}));
}

void tst_QRLObserver::target_destroyed_with_observations()
{
    QRLObserver observer;
    Log log;
    auto target = std::make_unique<Node>(1);
    // Kept to name the dead target in stop_observing() later on. The test does not dereference it
    // after the reset.
    Node *address = target.get();
    Node child(5);
    target->set_child(&child);
    observer.observe(target.get(), "value", log.record("value"));
    observer.observe(target.get(), "child.value", log.record("path"));
    target.reset();

    // The dead target is gone from the table: its sub-object no longer reports, stopping it is a
    // harmless no-op, and a new object (at any address) starts afresh.
    child.set_value(6);
    QVERIFY(log.calls.isEmpty());
    // The child outlives the target. A connection left on it would keep firing for a path whose
    // starting object no longer exists.
    QCOMPARE(child.value_registrations(), 0);
    observer.stop_observing(address, "value");
    Node next(1);
    observer.observe(&next, "value", {.initial = true}, log.record("next"));
    QCOMPARE(log.tags(), QStringList({"next"}));
}

// A path that names no property would leave whatever it feeds unchanged for good, unnoticed:
// where key paths are strict (the tests' setting) it aborts at its first observation, or where
// a derived property declares it, as far as the declared types tell. Run in a child of this
// test, which observes or declares it and must die of it.
void tst_QRLObserver::a_dead_path_fails_loudly_data()
{
    // said is the text the child process must print before it dies. declared picks the way in:
    // dependent_property() when true, observe() when false.
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("declared");
    QTest::addColumn<QString>("said");
    QTest::addRow("observed, no such property")
        << "valeu" << false << "observation: Node::valeu is not a property";
    QTest::addRow("observed, past an object")
        << "child.no_such" << false << "observation: Node::no_such is not a property";
    // No Node exists in this case. The declared type of the child property is enough to tell that
    // valeu is missing, so the declaration fails before anything is observed.
    QTest::addRow("declared, past an object")
        << "child.valeu" << true
        << "dependent_property: Node::name depends on child.valeu, but Node has no property valeu";
}

void tst_QRLObserver::a_dead_path_fails_loudly()
{
    QFETCH(QString, path);
    QFETCH(bool, declared);
    QFETCH(QString, said);
    QProcess child;
    // Puts standard error into the stream that readAll() returns, so the message is found
    // whichever of the two it is written to.
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QRL_DEAD_PATH"), path);
    env.insert(QStringLiteral("QRL_DEAD_PATH_DECLARED"), declared ? "1" : "0");
    child.setProcessEnvironment(env);
    // Runs this same program with a single test function named, so that the abort ends the child
    // and not the whole test run.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("use_the_dead_path")});
    QVERIFY(child.waitForFinished(30000));
    const QString output = QString::fromUtf8(child.readAll());
    // A child that survives reaches QFAIL and still exits normally, with a failure code. Checking
    // for a crash tells the expected abort from that.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QVERIFY2(output.contains(said), qPrintable(output));
}

void tst_QRLObserver::use_the_dead_path()
{
    const QString path = qEnvironmentVariable("QRL_DEAD_PATH");
    // In an ordinary run the variable is not set, and the function must step aside instead of
    // aborting the test program.
    if (path.isEmpty())
        QSKIP("run by a_dead_path_fails_loudly");
    if (qEnvironmentVariableIntValue("QRL_DEAD_PATH_DECLARED")) {
        dependent_property(&Node::staticMetaObject, "name", {path});
    } else {
        Node child;
        // The node is given a child so that child.no_such gets as far as its second step. With a
        // null child there would be no object to look up the last name on.
        Node node(1, &child);
        QRLObserver observer;
        observer.observe(&node, path, [](const QVariant &, const QRLChange &) {});
    }
    // Reached only if neither call aborted, which makes the child end without the crash its parent
    // expects.
    QFAIL("the dead path was used");
}

QRL_TEST_MAIN(tst_QRLObserver)
#include "tst_QRLObserver.moc"
