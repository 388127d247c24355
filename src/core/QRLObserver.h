#pragma once

// Key-value observation over Qt's meta-object system.
//
// Observable properties are Q_PROPERTYs with a NOTIFY signal. A setter emits its NOTIFY signal on
// every assignment, also when the value did not change: observers registered with `always` want
// to hear those; the others are filtered here by value equality. A key path ("api.oauth.accessToken")
// walks QObject-pointer properties; when an intermediate object changes, observations re-wire to
// the new object and report the new end value.
//
// Ordered to-many properties (a collection's `content`, a tunnel list) announce insertions,
// removals and replacements with qrl_did_change_to_many().
//
// Notifications are synchronous on the thread that made the change.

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
    QVariant new_value; // Setting: the new value; to-many: QVariantList of the inserted/new elements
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
// observations; a destroyed target simply disappears from its table.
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
    std::unique_ptr<QRLObservationTable> _qrl_observations;
};

// The value at a key path; an invalid QVariant (none) if any step is none.
QVariant g(const QObject *object, const QString &key_path);

// Declares `name` on the class as derived from the dependency key paths (names or dotted paths,
// also across objects: "pusher.connected"). Observers of `name` are notified, with the getter's
// value, whenever a dependency changes. Declare once per class, e.g. in a static initializer or
// the constructor (repeated declarations are harmless).
void dependent_property(const QMetaObject *cls, const char *name, const QStringList &dependencies);

// Announces a change of an ordered to-many property (insertion, removal or replacement) to its
// observers. Call after the change is made.
void qrl_did_change_to_many(QObject *object, const char *property, const QRLChange &change);
