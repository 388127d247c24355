#include "QRLObserver.h"

#include "QRLKeyPathWatcher.h"
#include "QRLLog.h"

#include <QHash>
#include <QReadWriteLock>
#include <deque>
#include <unordered_map>

namespace {

struct Record
{
    QRLObservationCallback callback;
    // Run the callback even when the old and new values are equal.
    bool always = false;
};

// Process-wide: class, then property name, then the key paths that property depends on. Access to
// classes goes through the lock.
struct DerivedProperties
{
    QReadWriteLock lock;
    QHash<const QMetaObject *, QHash<QByteArray, QStringList>> classes;
};

DerivedProperties &derived_properties()
{
    // Built on first use, so registrations made during static initialisation find it ready.
    static DerivedProperties derived;
    return derived;
}

} // namespace

// The observer's table: target (by identity) -> key path -> the records of that pair, first
// added first. Each pair holds the one watcher registered for it.
class QRLObservationTable
{
public:
    class Pair;
    using Pairs = std::unordered_map<QString, std::unique_ptr<Pair>>;

    ~QRLObservationTable() { clear(); }

    void clear();
    void target_destroyed(const QObject *target);

    // Keyed by address only. The entry has to go when its target dies, or a new object at the same
    // address would be taken for the old one.
    std::unordered_map<const QObject *, Pairs> targets;
};

class QRLObservationTable::Pair final : public QRLKeyPathWatcher::Client
{
public:
    Pair(QRLObservationTable *table, QObject *target, const QString &key_path)
        : m_table(table), m_target(target), watcher(target, key_path, this, true)
    {
        // Gives the first change an old value to report.
        m_last_value = watcher.value();
    }

    void key_path_changed(const QRLChange *to_many) override
    {
        if (!alive)
            return;
        // A to-many change brings its own old and new values, so only the remembered value is
        // refreshed here. The local copy keeps the dispatched value steady if a callback causes
        // another change that overwrites m_last_value.
        if (to_many) {
            QVariant now = watcher.value();
            m_last_value = now;
            dispatch(*to_many, now);
            return;
        }
        // Initialisers in braces run left to right: the new value is read, then the remembered one
        // is moved out as the old. Going from 1 to 2 gives new 2 and old 1. m_last_value is set
        // again before dispatch, so a change made inside a callback starts from 2.
        const QRLChange change{QRLChange::Setting, watcher.value(), std::move(m_last_value), {}};
        m_last_value = change.new_value;
        dispatch(change, change.new_value);
    }

    void key_path_root_destroyed() override { m_table->target_destroyed(m_target); }

    // Runs the records present now, in order: those without `always` only for a real change.
    // `current` is the value at the key path, read just before; later records read it again.
    void dispatch(const QRLChange &change, const QVariant &current)
    {
        const bool unchanged = qrl_values_equal(change.new_value, change.old_value);
        // The count is fixed before the loop, so a record added by a callback waits for the next
        // change. alive is tested before each record, so a callback that stops this observation
        // also stops the records after it.
        const size_t count = records.size();
        bool fresh = true;
        for (size_t i = 0; i < count && alive; ++i) {
            const Record &record = records[i];
            if (unchanged && !record.always)
                continue;
            if (fresh) {
                fresh = false;
                record.callback(current, change);
            } else {
                // An earlier callback may have changed the value: if the first received 5 and set
                // 6, this one receives 6 while change.new_value still says 5.
                record.callback(watcher.value(), change);
            }
        }
    }

    // Unregisters; the pair hears nothing more (also while a dispatch of it is unwinding).
    void end()
    {
        alive = false;
        watcher.detach();
    }

    bool alive = true;
    std::deque<Record> records; // a deque: appending in a callback keeps the running one in place

private:
    QRLObservationTable *m_table;
    const QObject *m_target;

public:
    QRLKeyPathWatcher watcher; // after _table and _target: constructed with them set

private:
    QVariant m_last_value; // for the old value of the next change
};

void QRLObservationTable::clear()
{
    // The map is moved to a local first, so the loop does not depend on the member while pairs are
    // being ended. The clear() after it is needed because a moved-from map has no guaranteed
    // content.
    auto all = std::move(targets);
    targets.clear();
    for (auto &[target, pairs] : all) {
        for (auto &[key_path, pair] : pairs) {
            pair->end();
            qrl_retire(std::move(pair));
        }
    }
}

// The target is being destroyed, so its pointer serves only as a key and is not dereferenced.
void QRLObservationTable::target_destroyed(const QObject *target)
{
    auto it = targets.find(target);
    if (it == targets.end())
        return;
    Pairs pairs = std::move(it->second);
    targets.erase(it);
    for (auto &[key_path, pair] : pairs) {
        pair->end();
        qrl_retire(std::move(pair));
    }
}

QRLObserver::QRLObserver() = default;

QRLObserver::~QRLObserver()
{
    if (m_qrl_observations)
        m_qrl_observations->clear();
}

// Observing the same target and key path again adds a record to the existing pair, so both
// callbacks run, in the order they were added.
void QRLObserver::observe(QObject *target, const QString &key_path,
                          const QRLObserveOptions &options, QRLObservationCallback callback)
{
    if (!target || key_path.isEmpty() || !callback) {
        qCWarning(lcCore, "observe: needs a target, a key path and a callback (key path \"%s\")",
                  qUtf8Printable(key_path));
        return;
    }
    if (!m_qrl_observations)
        m_qrl_observations = std::make_unique<QRLObservationTable>();
    QRLObservationTable *table = m_qrl_observations.get();
    std::unique_ptr<QRLObservationTable::Pair> &slot = table->targets[target][key_path];
    if (!slot)
        slot = std::make_unique<QRLObservationTable::Pair>(table, target, key_path);
    QRLObservationTable::Pair *pair = slot.get();
    pair->records.push_back({std::move(callback), options.always});

    if (options.initial) {
        QRLDispatchScope scope;
        QRLChange change;
        change.new_value = pair->watcher.value();
        pair->dispatch(change, change.new_value);
    }
}

// Removes the whole pair, so one call ends every observation this observer has for that target and
// key path.
void QRLObserver::stop_observing(QObject *target, const QString &key_path)
{
    if (QRLObservationTable *table = m_qrl_observations.get()) {
        const auto entry = table->targets.find(target);
        if (entry != table->targets.end()) {
            const auto found = entry->second.find(key_path);
            if (found != entry->second.end()) {
                // Ownership is taken before the erase, which would otherwise destroy the pair at
                // once, possibly while one of its own callbacks is making this call.
                std::unique_ptr<QRLObservationTable::Pair> pair = std::move(found->second);
                entry->second.erase(found);
                if (entry->second.empty())
                    table->targets.erase(entry);
                pair->end();
                qrl_retire(std::move(pair));
                return;
            }
        }
    }
    qrl_log(QStringLiteral("stop_observing: \"%1\" was not observed").arg(key_path));
}

void QRLObserver::stop_observing_all()
{
    if (m_qrl_observations)
        m_qrl_observations->clear();
}

// Follows the path one name at a time, each result being the object of the next lookup: "a.b"
// reads a from the object, then b from that value.
QVariant g(const QObject *object, const QString &key_path)
{
    if (!object)
        return {};
    QVariant value = QVariant::fromValue(const_cast<QObject *>(object));
    const QList<QByteArray> names = key_path.toUtf8().split('.');
    for (const QByteArray &name : names)
        value = qrl_value_for_key(value, name);
    return qrl_none_if_null(std::move(value));
}

namespace {

// A declaration's mistake: fatal where key paths are strict, else a warning.
void declaration_is_wrong(const QByteArray &what)
{
    if (qrl_strict_key_paths())
        qFatal("dependent_property: %s", what.constData());
    qCWarning(lcCore, "dependent_property: %s", what.constData());
}

// Checks a dependency path as far as the declared types tell: each step must be a property of
// the class the step before leads to. A step through a plain QObject pointer, a QVariant or a
// value (a map, a list) ends the check; the rest is checked when it is observed.
void check_dependency(const QMetaObject *cls, const char *name, const QString &path)
{
    const QMetaObject *meta = cls;
    for (const QString &step : path.split(QLatin1Char('.'))) {
        const int index = meta->indexOfProperty(step.toUtf8().constData());
        if (index < 0) {
            declaration_is_wrong(QByteArray(cls->className()) + "::" + name + " depends on " +
                                 path.toUtf8() + ", but " + meta->className() +
                                 " has no property " + step.toUtf8());
            return;
        }
        const QMetaType type = meta->property(index).metaType();
        const QMetaObject *next =
            type.flags() & QMetaType::PointerToQObject ? type.metaObject() : nullptr;
        if (!next || next == &QObject::staticMetaObject)
            return;
        meta = next;
    }
}

} // namespace

void dependent_property(const QMetaObject *cls, const char *name, const QStringList &dependencies)
{
    if (!cls || !name || !*name)
        return;
    if (cls->indexOfProperty(name) < 0)
        declaration_is_wrong(QByteArray(cls->className()) + " has no property " + name);
    for (const QString &dependency : dependencies)
        check_dependency(cls, name, dependency);
    DerivedProperties &derived = derived_properties();
    QWriteLocker locker(&derived.lock);
    derived.classes[cls][QByteArray(name)] = dependencies;
}

QStringList key_paths_for_values_affecting(const QMetaObject *cls, const char *name)
{
    DerivedProperties &derived = derived_properties();
    QReadLocker locker(&derived.lock);
    if (derived.classes.isEmpty())
        return {};
    const QByteArray key(name);
    // The nearest class with an entry wins and lists are not merged: if a base registers "first"
    // and a subclass "last" for one property, the subclass gets only "last".
    for (const QMetaObject *meta = cls; meta; meta = meta->superClass()) {
        const auto it = derived.classes.constFind(meta);
        if (it == derived.classes.cend())
            continue;
        const auto found = it->constFind(key);
        if (found != it->cend())
            return *found;
    }
    // Callers see the same empty list for an unregistered property as for one registered without
    // dependencies.
    return {};
}

void qrl_did_change_to_many(QObject *object, const char *property, const QRLChange &change)
{
    QRLKeyPathWatcher::announce_to_many(object, property, change);
}
