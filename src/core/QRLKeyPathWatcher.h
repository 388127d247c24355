#pragma once

// Internal machinery of the observation layer (see QRLObserver.h for the public interface).

#include <QByteArray>
#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>
#include <vector>

struct QRLChange;

// Keeps one (root object, dotted key path) wired to the NOTIFY signals along the path and tells
// its client, synchronously on the changing thread, whenever the value at the end may have
// changed. When an intermediate object is replaced, the rest of the path is re-wired to the new
// object before the client hears of it. A derived property on the path (dependent_property) is
// watched through its dependency key paths, each a nested watcher.
//
// Signals are connected with Qt::DirectConnection to invented slot numbers of this object
// (2 * link for a NOTIFY signal, 2 * link + 1 for the object's destroyed()), which qt_metacall
// turns back into link numbers: one small QObject per watcher, no QObject per link.
class QRLKeyPathWatcher final : public QObject
{
public:
    class Client
    {
    public:
        virtual ~Client() = default;
        // The value at the end of the path may have changed. to_many: the record announced with
        // qrl_did_change_to_many for the last property of the path; null for any other change.
        virtual void key_path_changed(const QRLChange *to_many) = 0;
        // The root object is being destroyed (only when constructed with watch_root).
        virtual void key_path_root_destroyed() {}
    };

    // parent, parent_link: the watcher and link of the derived property this one is a
    // dependency of.
    QRLKeyPathWatcher(QObject *root, const QString &key_path, Client *client, bool watch_root,
                      QRLKeyPathWatcher *parent = nullptr, int parent_link = -1);
    ~QRLKeyPathWatcher() override;
    QRLKeyPathWatcher(const QRLKeyPathWatcher &) = delete;
    QRLKeyPathWatcher &operator=(const QRLKeyPathWatcher &) = delete;

    // The value at the end of the path, read now; none (invalid) when a step is none.
    QVariant value() const;
    // Disconnects everything; the client hears nothing more.
    void detach();

    int qt_metacall(QMetaObject::Call call, int id, void **argv) override;

    // Delivers an announced change of the to-many property `property` of `object` to every
    // watcher wired to it.
    static void announce_to_many(QObject *object, const char *property, const QRLChange &change);

private:
    struct Link;
    class Dependency;

    void link_fired(int link);
    void link_object_destroyed(int link);
    void to_many_changed(int link, const QObject *object, const QRLChange &change);
    void wire_from(int first, QObject *object);
    void wire(int index, QObject *object);
    void unwire_from(int first);
    QVariant read(int link) const;
    bool derives_from_itself(const QObject *object, const QByteArray &name) const;

    QObject *m_root;
    Client *m_client;
    std::vector<Link> m_links;
    int m_wired = 0;       // links 0 .. _wired-1 are connected to live objects
    bool m_broken = false; // the object after the last wired link was destroyed
    bool m_detached = false;
    bool m_watch_root;
    QRLKeyPathWatcher *m_parent;
    int m_parent_link;
    int m_nesting;
};

// Brackets observation work on the current thread. Objects retired (qrl_retire) while a scope is
// open on this thread are destroyed when the outermost scope closes, so a callback can stop an
// observation, destroy its observer or destroy its target while the dispatch that called it is
// still on the stack.
class QRLDispatchScope
{
public:
    QRLDispatchScope();
    ~QRLDispatchScope();
    QRLDispatchScope(const QRLDispatchScope &) = delete;
    QRLDispatchScope &operator=(const QRLDispatchScope &) = delete;
};

void qrl_retire_later(std::shared_ptr<void> object);
bool qrl_dispatch_in_progress();

// Destroys the object now, or when the outermost dispatch scope of this thread closes.
template <typename T> void qrl_retire(std::unique_ptr<T> object)
{
    if (object && qrl_dispatch_in_progress())
        qrl_retire_later(std::shared_ptr<void>(std::move(object)));
}

// Whether a dead key path (one that names no property, or a property that never announces a
// change) aborts: where QUARLO_STRICT_KEY_PATHS is set (the tests set it). Elsewhere it is a
// warning.
bool qrl_strict_key_paths();

// Value helpers shared by the watcher and g().
QObject *qrl_object_of(const QVariant &value);
QVariant qrl_value_for_key(const QVariant &value, const QByteArray &key);
// None: an invalid value or a null pointer (an object that is not there).
inline bool qrl_is_none(const QVariant &value)
{
    const QtPrivate::QMetaTypeInterface *type = value.data_ptr().typeInterface();
    if (!type)
        return true;
    return (type->flags & QMetaType::IsPointer) &&
           !*static_cast<const void *const *>(value.constData());
}
inline QVariant qrl_none_if_null(QVariant value)
{
    return qrl_is_none(value) ? QVariant() : std::move(value);
}
// Value equality with none equal to none.
inline bool qrl_values_equal(const QVariant &a, const QVariant &b)
{
    const bool a_none = qrl_is_none(a);
    const bool b_none = qrl_is_none(b);
    if (a_none || b_none)
        return a_none == b_none;
    const QtPrivate::QMetaTypeInterface *type = a.data_ptr().typeInterface();
    if (type == b.data_ptr().typeInterface())
        return QMetaType(type).equals(a.constData(), b.constData());
    return a == b; // different types: numbers compare by value
}
