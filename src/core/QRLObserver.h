#pragma once

// Key-value observation over Qt's meta-object system.
//
// Declaring an observable property (models, controllers, tasks):
//
//     class QRLBox : public QObject
//     {
//         Q_OBJECT
//         Q_PROPERTY(QString state READ state WRITE set_state NOTIFY state_changed)
//     public:
//         QString state() const { return _state; }
//         void set_state(const QString &value)
//         {
//             _state = value;
//             Q_EMIT state_changed(); // on EVERY assignment, also when the value is unchanged
//         }
//     Q_SIGNALS:
//         void state_changed();
//     private:
//         QString _state;
//     };
//
// - The setter emits the NOTIFY signal after storing the value, always: observers registered with
//   `always` want to hear an assignment of the same value; the others are filtered here by value
//   equality (none equals none). Do not add "if (value == _state) return;".
// - Only the value's NEW state is needed: old values are remembered by the observation layer.
// - "None" is an invalid QVariant or a null pointer. A property that can be none is typically
//   a QVariant, or a pointer to a QObject; a QString property is never none.
// - Sub-objects that key paths walk through ("api.oauth.accessToken", "ssh_tunnels.enabled") are
//   Q_PROPERTYs of a QObject-pointer type (QRLOAuth *) with a NOTIFY signal emitted when the
//   pointer is replaced. Hold them so that the getter never returns a deleted object (QPointer,
//   or ownership).
// - A property without a NOTIFY signal can be read with g() but changes of it are not seen; mark
//   such properties CONSTANT.
// - Derived (computed, read-only) properties: a Q_PROPERTY with a READ getter (a NOTIFY signal is
//   optional), declared once with dependent_property(&QRLBox::staticMetaObject,
//   "state_description",
//   {"state", "last_error_message", "ssh_tunnels.enabled"}). Declarations are inherited.
//
// Declaring an ordered to-many property (a collection's `content`, a tunnel list):
//
//     Q_PROPERTY(QVariantList content READ content NOTIFY content_changed)
//
// - Replacing the whole list: assign and emit the NOTIFY signal (a Setting change).
// - Changing it in place: make the change, then announce it (no NOTIFY emission for it):
//       _content.insert(2, QVariant::fromValue(box));
//       qrl_did_change_to_many(this, "content",
//                              {QRLChange::Insertion, QVariantList{QVariant::fromValue(box)}, {},
//                              {2}});
//   Insertion: new_value = inserted elements; Removal: old_value = removed elements;
//   Replacement: new_value = the new elements, old_value = the replaced ones; indexes = positions,
//   ascending, in the list as it is after an insertion / before a removal.
//
// Observers of a key path are notified synchronously on the thread that made the change; the value
// passed to a callback is read at the moment of the call. Observation does not keep objects alive:
// an observer's destruction ends its observations, and a destroyed target leaves its observers'
// tables at once. Tear observations down on the thread that uses them; the layer takes no locks
// around an observer's own table.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>

struct QRLChange
{
    enum Kind { Setting = 1, Insertion = 2, Removal = 3, Replacement = 4 };
    Kind kind = Setting;
    QVariant
        new_value; // Setting: the new value; to-many: QVariantList of the inserted/new elements
    QVariant old_value; // Setting: the old value (invalid when none); to-many: removed/old elements
    QList<int> indexes; // to-many: the affected indexes
};

struct QRLObserveOptions
{
    bool initial = false;
    bool always = false;
};

using QRLObservationCallback = std::function<void(const QVariant &value, const QRLChange &change)>;

class QRLObservationTable;

// Mix-in that gives a class callback-style observation. Destroying the observer stops all of its
// observations; a destroyed target simply disappears from its table. The mix-in's destructor runs
// after the class's own members are gone: a class whose callbacks use its members, and whose
// members can change observed state while they are destroyed (an owned, observed object), calls
// stop_observing_all() first in its destructor or tear-down.
//
// Callbacks may observe, stop observing, destroy the observer or destroy the target; the change
// being delivered then stops reaching the records that were ended.
class QRLObserver
{
public:
    QRLObserver();
    virtual ~QRLObserver();
    QRLObserver(const QRLObserver &) = delete;
    QRLObserver &operator=(const QRLObserver &) = delete;

    void observe(QObject *target, const QString &key_path, const QRLObserveOptions &options,
                 QRLObservationCallback callback);
    void observe(QObject *target, const QString &key_path, QRLObservationCallback callback)
    {
        observe(target, key_path, QRLObserveOptions{}, std::move(callback));
    }
    // Ends every observation this observer has on (target, key path). Unknown pairs are ignored.
    void stop_observing(QObject *target, const QString &key_path);
    // Ends all observations of this observer (tear-down).
    void stop_observing_all();

private:
    std::unique_ptr<QRLObservationTable> m_qrl_observations;
};

// The value at a key path; an invalid QVariant (none) if any step is none.
QVariant g(const QObject *object, const QString &key_path);

// Declares `name` on the class as derived from the dependency key paths (names or dotted paths,
// also across objects: "pusher.connected"). Observers of `name` are notified, with the getter's
// value, whenever a dependency changes. Declare once per class, e.g. in a static initializer or
// the constructor (repeated declarations are harmless).
void dependent_property(const QMetaObject *cls, const char *name, const QStringList &dependencies);

// The dependency key paths declared for `name` on the class or its base classes (empty when the
// property is not derived).
QStringList key_paths_for_values_affecting(const QMetaObject *cls, const char *name);

// Announces a change of an ordered to-many property (insertion, removal or replacement) to its
// observers. Call after the change is made.
void qrl_did_change_to_many(QObject *object, const char *property, const QRLChange &change);
