#include "QRLKeyPathWatcher.h"

#include "QRLLog.h"
#include "QRLObserver.h"

#include <QHash>
#include <QMutex>
#include <QSequentialIterable>
#include <QSet>
#include <QVarLengthArray>

namespace {

// Nested derived properties deeper than this are taken for a dependency cycle.
constexpr int max_nesting = 16;

// Linked into executables only: the cheap thread-local model is safe.
__attribute__((tls_model("initial-exec"))) thread_local int t_depth = 0;
__attribute__((tls_model(
    "initial-exec"))) thread_local std::vector<std::shared_ptr<void>> *t_retired = nullptr;

// The invented slot numbers start after QObject's own methods, so they never collide with them.
// For link 3 the NOTIFY slot is base + 6 and the destroyed() slot is base + 7.
int method_base()
{
    static const int base = QObject::staticMetaObject.methodCount();
    return base;
}

int destroyed_signal()
{
    static const int index = QObject::staticMetaObject.indexOfSignal("destroyed(QObject*)");
    return index;
}

// Which watchers are wired to which objects, so that a to-many announcement, which is not a Qt
// signal, reaches them.
struct ToManyEntry
{
    // Not owned: the watcher removes its entries in unwire_from(), which its destructor reaches
    // through detach().
    QRLKeyPathWatcher *watcher;
    int link;
    QByteArray name;
};

struct ToManyRegistry
{
    QMutex mutex;
    QHash<const QObject *, QList<ToManyEntry>> entries;
};

ToManyRegistry &to_many_registry()
{
    static ToManyRegistry registry;
    return registry;
}

void register_link(const QObject *object, QRLKeyPathWatcher *watcher, int link,
                   const QByteArray &name)
{
    ToManyRegistry &registry = to_many_registry();
    QMutexLocker locker(&registry.mutex);
    registry.entries[object].append({watcher, link, name});
}

void unregister_link(const QObject *object, QRLKeyPathWatcher *watcher, int link)
{
    ToManyRegistry &registry = to_many_registry();
    QMutexLocker locker(&registry.mutex);
    auto it = registry.entries.find(object);
    if (it == registry.entries.end())
        return;
    it->removeIf([&](const ToManyEntry &e) { return e.watcher == watcher && e.link == link; });
    // Dropping the empty list keeps the map from collecting the addresses of objects nobody
    // watches any more.
    if (it->isEmpty())
        registry.entries.erase(it);
}

// Warn once per class and property about properties whose changes cannot be seen. A dead path
// (one that names no property: a typo, a renamed property, an object of another class than the
// path expects; or a property that never announces a change) is fatal where
// QUARLO_STRICT_KEY_PATHS is set (the tests set it), so that it fails the test that first
// observes it instead of leaving a view that never changes.
enum class Unobservable { Dead, CycleCut };
void warn_unobservable(const QMetaObject *meta, const QByteArray &name, const char *why,
                       Unobservable kind = Unobservable::Dead)
{
    if (kind == Unobservable::Dead && qrl_strict_key_paths())
        qFatal("observation: %s::%s %s", meta->className(), name.constData(), why);
    static QMutex mutex;
    static QSet<QByteArray> warned;
    const QByteArray key = QByteArray(meta->className()) + "::" + name;
    {
        QMutexLocker locker(&mutex);
        if (warned.contains(key))
            return;
        warned.insert(key);
    }
    qCWarning(lcCore, "observation: %s %s", key.constData(), why);
}

} // namespace

bool qrl_strict_key_paths()
{
    static const bool strict = qEnvironmentVariableIntValue("QUARLO_STRICT_KEY_PATHS") != 0;
    return strict;
}

QRLDispatchScope::QRLDispatchScope()
{
    ++t_depth;
}

// The depth stays at 1 while the retired objects are destroyed, so anything their destructors
// retire joins the list and is picked up by another turn of the loop.
QRLDispatchScope::~QRLDispatchScope()
{
    if (t_depth > 1 || !t_retired) {
        --t_depth;
        return;
    }
    // Outermost scope: destroy what was retired meanwhile. Destructors may retire more.
    while (t_retired && !t_retired->empty()) {
        std::vector<std::shared_ptr<void>> batch;
        // The batch is swapped out first because a destructor may push to *t_retired, which must
        // not happen to the vector being cleared.
        batch.swap(*t_retired);
        batch.clear();
    }
    delete t_retired;
    t_retired = nullptr;
    --t_depth;
}

bool qrl_dispatch_in_progress()
{
    return t_depth > 0;
}

// The list is created on first use and freed only by the outermost scope's destructor, so call
// this with a scope open, as qrl_retire() does.
void qrl_retire_later(std::shared_ptr<void> object)
{
    if (!t_retired)
        t_retired = new std::vector<std::shared_ptr<void>>;
    t_retired->push_back(std::move(object));
}

QObject *qrl_object_of(const QVariant &value)
{
    if (value.metaType().flags() & QMetaType::PointerToQObject)
        return *static_cast<QObject *const *>(value.constData());
    return nullptr;
}

// Takes one step of a path by the kind of value: property of an object, entry of a map or hash,
// or, for a list, the same step on each element. For example, key "n" on a list of the maps {n: 1}
// and {n: 2} gives the list 1, 2. A null object, text or any other value gives none.
QVariant qrl_value_for_key(const QVariant &value, const QByteArray &key)
{
    const QMetaType type = value.metaType();
    if (!type.isValid())
        return {};
    if (type.flags() & QMetaType::PointerToQObject) {
        QObject *object = *static_cast<QObject *const *>(value.constData());
        return object ? qrl_none_if_null(object->property(key.constData())) : QVariant();
    }
    switch (type.id()) {
    case QMetaType::QVariantMap:
        return value.toMap().value(QString::fromUtf8(key));
    case QMetaType::QVariantHash:
        return value.toHash().value(QString::fromUtf8(key));
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return {};
    default:
        break;
    }
    // A list answers with the list of its elements' values.
    if (QMetaType::canView(type, QMetaType::fromType<QSequentialIterable>())) {
        QVariantList values;
        const QSequentialIterable list = value.value<QSequentialIterable>();
        for (qsizetype i = 0; i < list.size(); ++i)
            values.append(qrl_value_for_key(list.at(i), key));
        return values;
    }
    return {};
}

// One step of the path: a property name and, while wired, the object it is read from with its
// connections. Links at or past m_wired have a null object.
struct QRLKeyPathWatcher::Link
{
    QByteArray name;
    QObject *object = nullptr;
    QMetaProperty property; // invalid when the object has no such declared property
    QMetaObject::Connection notify;
    QMetaObject::Connection destroyed;
    std::vector<std::unique_ptr<Dependency>> dependencies;
};

// One dependency key path of a derived property on the path: any change of it is a change of
// the derived property.
class QRLKeyPathWatcher::Dependency final : public QRLKeyPathWatcher::Client
{
public:
    // The nested watcher starts at the object that holds the derived property. It does not watch
    // that root's destruction, which is left to the owner's own link.
    Dependency(QRLKeyPathWatcher *owner, int link, QObject *object, const QString &key_path)
        : m_owner(owner), m_link(link), m_watcher(object, key_path, this, false, owner, link)
    {}
    void key_path_changed(const QRLChange *) override { m_owner->link_fired(m_link); }
    void detach() { m_watcher.detach(); }

private:
    QRLKeyPathWatcher *m_owner;
    int m_link;
    QRLKeyPathWatcher m_watcher;
};

QRLKeyPathWatcher::QRLKeyPathWatcher(QObject *root, const QString &key_path, Client *client,
                                     bool watch_root, QRLKeyPathWatcher *parent, int parent_link)
    : m_root(root), m_client(client), m_watch_root(watch_root), m_parent(parent),
      m_parent_link(parent_link), m_nesting(parent ? parent->m_nesting + 1 : 0)
{
    const QList<QByteArray> names = key_path.toUtf8().split('.');
    // Sized once, before any wiring: wire() holds a reference to a link while nested watchers look
    // back into this vector.
    m_links.resize(names.size());
    for (qsizetype i = 0; i < names.size(); ++i)
        m_links[i].name = names[i];
    wire_from(0, root);
}

QRLKeyPathWatcher::~QRLKeyPathWatcher()
{
    detach();
}

void QRLKeyPathWatcher::detach()
{
    if (m_detached)
        return;
    // Set before unwiring, so a call that still arrives finds the watcher stopped and returns.
    m_detached = true;
    unwire_from(0);
}

// The link must be wired, since its object is used without a check. A name that is not a declared
// property is read as a dynamic one.
QVariant QRLKeyPathWatcher::read(int link) const
{
    const Link &l = m_links[link];
    if (l.property.isValid())
        return l.property.read(l.object);
    return l.object->property(l.name.constData());
}

// Reads the last wired link and resolves the remaining names on the value found there. With path
// "a.b.c" where a holds a map, only link 0 is wired: read(0) gives the map, then "b" and "c" are
// looked up in turn. After an object on the path has died, the last wired property may still hold
// its address, so the answer is none without reading it.
QVariant QRLKeyPathWatcher::value() const
{
    const int count = int(m_links.size());
    if (m_detached || m_wired == 0 || (m_wired < count && m_broken))
        return {};
    QVariant value = read(m_wired - 1);
    // The rest of the path goes through values that are not objects (maps, lists), or through
    // a none.
    for (int i = m_wired; i < count; ++i)
        value = qrl_value_for_key(value, m_links[i].name);
    if (qrl_is_none(value))
        return {};
    return value;
}

void QRLKeyPathWatcher::wire_from(int first, QObject *object)
{
    m_broken = false;
    for (int i = first; object && i < int(m_links.size()); ++i) {
        wire(i, object);
        // The walk ends at the first value that is not a live object pointer, leaving the later
        // links unwired; the last link's own value is not read here.
        object = i + 1 < int(m_links.size()) ? qrl_object_of(read(i)) : nullptr;
    }
}

void QRLKeyPathWatcher::wire(int index, QObject *object)
{
    Link &link = m_links[index];
    link.object = object;
    const QMetaObject *meta = object->metaObject();
    const int property_index = meta->indexOfProperty(link.name.constData());
    link.property = property_index >= 0 ? meta->property(property_index) : QMetaProperty();

    if (index > 0 || m_watch_root)
        link.destroyed = QMetaObject::connect(object, destroyed_signal(), this,
                                              method_base() + 2 * index + 1, Qt::DirectConnection);

    const QStringList dependencies = key_paths_for_values_affecting(meta, link.name.constData());
    if (!dependencies.isEmpty()) {
        if (m_nesting < max_nesting && !derives_from_itself(object, link.name)) {
            for (const QString &dependency : dependencies)
                link.dependencies.push_back(
                    std::make_unique<Dependency>(this, index, object, dependency));
        } else {
            warn_unobservable(meta, link.name, "depends on itself; the dependency cycle is cut",
                              Unobservable::CycleCut);
        }
    }
    if (link.property.hasNotifySignal()) {
        link.notify = QMetaObject::connect(object, link.property.notifySignalIndex(), this,
                                           method_base() + 2 * index, Qt::DirectConnection);
    } else if (dependencies.isEmpty()) {
        if (property_index < 0 && !object->dynamicPropertyNames().contains(link.name))
            warn_unobservable(meta, link.name, "is not a property");
        else if (property_index >= 0 && !link.property.isConstant())
            warn_unobservable(meta, link.name, "has no NOTIFY signal; changes are not observed");
    }
    register_link(object, this, index, link.name);
    m_wired = index + 1;
}

// Whether (object, name) is already being derived further up: a dependency cycle.
bool QRLKeyPathWatcher::derives_from_itself(const QObject *object, const QByteArray &name) const
{
    // Each watcher is paired with the child that came from it, whose m_parent_link names the link
    // being derived. If a depends on b and b on a, the watchers for a, b and a nest; the third
    // finds (object, a) two levels up and is cut.
    for (const QRLKeyPathWatcher *w = m_parent, *child = this; w; child = w, w = w->m_parent) {
        const Link &link = w->m_links[child->m_parent_link];
        if (link.object == object && link.name == name)
            return true;
    }
    return false;
}

// Releases the links from the end of the path back to first. When first is already at or past
// m_wired, nothing happens and m_wired keeps its value.
void QRLKeyPathWatcher::unwire_from(int first)
{
    for (int i = m_wired - 1; i >= first; --i) {
        Link &link = m_links[i];
        QObject::disconnect(link.notify);
        QObject::disconnect(link.destroyed);
        unregister_link(link.object, this, i);
        for (auto &dependency : link.dependencies) {
            dependency->detach();
            // Detached at once but perhaps destroyed later: this dependency may be the very one
            // whose callback is still on the stack.
            qrl_retire(std::move(dependency));
        }
        link.dependencies.clear();
        link.object = nullptr;
        link.property = QMetaProperty();
    }
    if (m_wired > first)
        m_wired = first;
}

int QRLKeyPathWatcher::qt_metacall(QMetaObject::Call call, int id, void **argv)
{
    const int base = method_base();
    if (call != QMetaObject::InvokeMetaMethod || id < base)
        return QObject::qt_metacall(call, id, argv);
    id -= base;
    // Odd numbers are destroyed() slots and even ones NOTIFY slots; halving gives the link either
    // way, so 6 and 7 both mean link 3.
    if (id % 2)
        link_object_destroyed(id / 2);
    else
        link_fired(id / 2);
    // A negative result tells Qt's meta-call chain that the call has been handled.
    return -1;
}

void QRLKeyPathWatcher::link_fired(int link)
{
    if (m_detached || link >= m_wired)
        return;
    // Opened before the client is called, so that a watcher retired from within the callback lives
    // until this function is done.
    QRLDispatchScope scope;
    if (link + 1 < int(m_links.size())) {
        QObject *next = qrl_object_of(read(link));
        // If the next link is not wired, nothing has changed only when there is still no object to
        // wire.
        const bool same = m_wired > link + 1 ? m_links[link + 1].object == next : !next;
        // A broken path is rewired even if next is null, because wire_from() is what clears
        // m_broken.
        if (!same || m_broken) {
            unwire_from(link + 1);
            wire_from(link + 1, next);
        }
    }
    // Sent even when the next object is the same, since a value that is no object, such as a map,
    // may have changed.
    m_client->key_path_changed(nullptr);
}

void QRLKeyPathWatcher::link_object_destroyed(int link)
{
    if (m_detached)
        return;
    QRLDispatchScope scope;
    if (link == 0) {
        if (m_watch_root)
            m_client->key_path_root_destroyed();
        return;
    }
    if (link >= m_wired)
        return;
    // The owner's property may still point at the dead object: it is not read again until the
    // owner announces a change.
    unwire_from(link);
    // Set after unwiring, and makes value() answer none until wire_from() runs again.
    m_broken = true;
    m_client->key_path_changed(nullptr);
}

void QRLKeyPathWatcher::to_many_changed(int link, const QObject *object, const QRLChange &change)
{
    if (m_detached || link >= m_wired || m_links[link].object != object)
        return;
    // Only the last link passes the record on. For path "books.title", a change to books is
    // handled as an ordinary change of link 0, and the client gets null.
    if (link + 1 == int(m_links.size()))
        m_client->key_path_changed(&change);
    else
        link_fired(link);
}

void QRLKeyPathWatcher::announce_to_many(QObject *object, const char *property,
                                         const QRLChange &change)
{
    if (!object || !property)
        return;
    QRLDispatchScope scope;
    // Matches are copied under the lock and called after it is released: callbacks may wire or
    // unwire links, which takes the same non-recursive mutex and alters the list.
    QVarLengthArray<ToManyEntry, 8> hits;
    {
        ToManyRegistry &registry = to_many_registry();
        QMutexLocker locker(&registry.mutex);
        const auto it = registry.entries.constFind(object);
        if (it == registry.entries.cend())
            return;
        for (const ToManyEntry &entry : *it) {
            if (entry.name == property)
                hits.append(entry);
        }
    }
    // Watchers stopped by an earlier callback are retired, not destroyed, until the scope ends;
    // to_many_changed checks that they are still wired to the object.
    for (const ToManyEntry &entry : hits)
        entry.watcher->to_many_changed(entry.link, object, change);
}
