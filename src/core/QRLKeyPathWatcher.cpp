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
    if (it->isEmpty())
        registry.entries.erase(it);
}

// Warn once per class and property about properties whose changes cannot be seen.
void warn_unobservable(const QMetaObject *meta, const QByteArray &name, const char *why)
{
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

QRLDispatchScope::QRLDispatchScope()
{
    ++t_depth;
}

QRLDispatchScope::~QRLDispatchScope()
{
    if (t_depth > 1 || !t_retired) {
        --t_depth;
        return;
    }
    // Outermost scope: destroy what was retired meanwhile. Destructors may retire more.
    while (t_retired && !t_retired->empty()) {
        std::vector<std::shared_ptr<void>> batch;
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
    Dependency(QRLKeyPathWatcher *owner, int link, QObject *object, const QString &key_path)
        : _owner(owner), _link(link), _watcher(object, key_path, this, false, owner, link)
    {}
    void key_path_changed(const QRLChange *) override { _owner->link_fired(_link); }
    void detach() { _watcher.detach(); }

private:
    QRLKeyPathWatcher *_owner;
    int _link;
    QRLKeyPathWatcher _watcher;
};

QRLKeyPathWatcher::QRLKeyPathWatcher(QObject *root, const QString &key_path, Client *client,
                                     bool watch_root, QRLKeyPathWatcher *parent, int parent_link)
    : _root(root), _client(client), _watch_root(watch_root), _parent(parent),
      _parent_link(parent_link), _nesting(parent ? parent->_nesting + 1 : 0)
{
    const QList<QByteArray> names = key_path.toUtf8().split('.');
    _links.resize(names.size());
    for (qsizetype i = 0; i < names.size(); ++i)
        _links[i].name = names[i];
    wire_from(0, root);
}

QRLKeyPathWatcher::~QRLKeyPathWatcher()
{
    detach();
}

void QRLKeyPathWatcher::detach()
{
    if (_detached)
        return;
    _detached = true;
    unwire_from(0);
}

QVariant QRLKeyPathWatcher::read(int link) const
{
    const Link &l = _links[link];
    if (l.property.isValid())
        return l.property.read(l.object);
    return l.object->property(l.name.constData());
}

QVariant QRLKeyPathWatcher::value() const
{
    const int count = int(_links.size());
    if (_detached || _wired == 0 || (_wired < count && _broken))
        return {};
    QVariant value = read(_wired - 1);
    // The rest of the path goes through values that are not objects (maps, lists), or through
    // a none.
    for (int i = _wired; i < count; ++i)
        value = qrl_value_for_key(value, _links[i].name);
    if (qrl_is_none(value))
        return {};
    return value;
}

void QRLKeyPathWatcher::wire_from(int first, QObject *object)
{
    _broken = false;
    for (int i = first; object && i < int(_links.size()); ++i) {
        wire(i, object);
        object = i + 1 < int(_links.size()) ? qrl_object_of(read(i)) : nullptr;
    }
}

void QRLKeyPathWatcher::wire(int index, QObject *object)
{
    Link &link = _links[index];
    link.object = object;
    const QMetaObject *meta = object->metaObject();
    const int property_index = meta->indexOfProperty(link.name.constData());
    link.property = property_index >= 0 ? meta->property(property_index) : QMetaProperty();

    if (index > 0 || _watch_root)
        link.destroyed = QMetaObject::connect(object, destroyed_signal(), this,
                                              method_base() + 2 * index + 1, Qt::DirectConnection);

    const QStringList dependencies = key_paths_for_values_affecting(meta, link.name.constData());
    if (!dependencies.isEmpty()) {
        if (_nesting < max_nesting && !derives_from_itself(object, link.name)) {
            for (const QString &dependency : dependencies)
                link.dependencies.push_back(
                    std::make_unique<Dependency>(this, index, object, dependency));
        } else {
            warn_unobservable(meta, link.name, "depends on itself; the dependency cycle is cut");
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
    _wired = index + 1;
}

// Whether (object, name) is already being derived further up: a dependency cycle.
bool QRLKeyPathWatcher::derives_from_itself(const QObject *object, const QByteArray &name) const
{
    for (const QRLKeyPathWatcher *w = _parent, *child = this; w; child = w, w = w->_parent) {
        const Link &link = w->_links[child->_parent_link];
        if (link.object == object && link.name == name)
            return true;
    }
    return false;
}

void QRLKeyPathWatcher::unwire_from(int first)
{
    for (int i = _wired - 1; i >= first; --i) {
        Link &link = _links[i];
        QObject::disconnect(link.notify);
        QObject::disconnect(link.destroyed);
        unregister_link(link.object, this, i);
        for (auto &dependency : link.dependencies) {
            dependency->detach();
            qrl_retire(std::move(dependency));
        }
        link.dependencies.clear();
        link.object = nullptr;
        link.property = QMetaProperty();
    }
    if (_wired > first)
        _wired = first;
}

int QRLKeyPathWatcher::qt_metacall(QMetaObject::Call call, int id, void **argv)
{
    const int base = method_base();
    if (call != QMetaObject::InvokeMetaMethod || id < base)
        return QObject::qt_metacall(call, id, argv);
    id -= base;
    if (id % 2)
        link_object_destroyed(id / 2);
    else
        link_fired(id / 2);
    return -1;
}

void QRLKeyPathWatcher::link_fired(int link)
{
    if (_detached || link >= _wired)
        return;
    QRLDispatchScope scope;
    if (link + 1 < int(_links.size())) {
        QObject *next = qrl_object_of(read(link));
        const bool same = _wired > link + 1 ? _links[link + 1].object == next : !next;
        if (!same || _broken) {
            unwire_from(link + 1);
            wire_from(link + 1, next);
        }
    }
    _client->key_path_changed(nullptr);
}

void QRLKeyPathWatcher::link_object_destroyed(int link)
{
    if (_detached)
        return;
    QRLDispatchScope scope;
    if (link == 0) {
        if (_watch_root)
            _client->key_path_root_destroyed();
        return;
    }
    if (link >= _wired)
        return;
    // The owner's property may still point at the dead object: it is not read again until the
    // owner announces a change.
    unwire_from(link);
    _broken = true;
    _client->key_path_changed(nullptr);
}

void QRLKeyPathWatcher::to_many_changed(int link, const QObject *object, const QRLChange &change)
{
    if (_detached || link >= _wired || _links[link].object != object)
        return;
    if (link + 1 == int(_links.size()))
        _client->key_path_changed(&change);
    else
        link_fired(link);
}

void QRLKeyPathWatcher::announce_to_many(QObject *object, const char *property,
                                         const QRLChange &change)
{
    if (!object || !property)
        return;
    QRLDispatchScope scope;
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
