#pragma once

#include <QMap>
#include <QMutex>
#include <QString>
#include <QVariant>
#include <memory>

class QObject;
class QSettings;

// The preference store: a key-value store over QSettings in a JSON file that keeps value types
// (booleans stay booleans, lists of maps stay lists of maps). Every key is stored as "qrl:" + key.
// Safe to use from any thread.
//
// Writes are coalesced: a write that changes nothing is dropped, and the changes made during one
// pass of the event loop reach the file together, in one replacement of the whole file (written
// to a temporary file, synced, renamed over it) at the end of that pass. Reads see them at once.
// Without an application object every change is written through at once.
class QRLKeyValueStore
{
public:
    // The per-user store (~/.config/Quarlo/Quarlo.json, honouring XDG_CONFIG_HOME).
    QRLKeyValueStore();
    // A store over a given file (tests).
    explicit QRLKeyValueStore(const QString &file_path);
    ~QRLKeyValueStore();

    // The value stored under "qrl:" + key, or an invalid QVariant (none). A null/empty key
    // returns none and touches nothing.
    QVariant read(const QString &key) const;
    // Stores the value under "qrl:" + key (on disk at the end of this pass of the event loop). A
    // null/empty key does nothing. Writing an invalid QVariant removes the key. A file that
    // cannot be parsed (hand-edited, cut short) or a folder in its place is never overwritten:
    // before the first change of a burst it is moved aside as "<file>.broken-<UTC time>" with a
    // warning on the quarlo.core category, and the store starts afresh with what could be
    // salvaged. Returns true when the value was taken (or was stored already), false when the
    // file could be neither read nor moved aside.
    QVariant write(const QString &key, const QVariant &value);
    // As write, but where nothing is stored under the key a value equal to default_value is not
    // written: an untouched setting leaves no entry behind.
    QVariant write(const QString &key, const QVariant &value, const QVariant &default_value);
    // Writes the pending changes now (also done by the destructor).
    void flush();

    QString file_path() const;
    // Where a damaged file (or a folder in its place) was moved in this run, so that the user
    // can be told; empty when none was. Its simple values and box folders are kept in the new
    // file.
    QString set_aside_file() const;

private:
    // Before a write: moves a damaged file aside and reopens. False when it could not be moved.
    bool keep_damaged_file();
    QVariant current(const QString &name) const;
    void flush_locked();

    mutable QMutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
    QMap<QString, QVariant> m_pending; // qualified key -> value (invalid: remove), not yet on disk
    bool m_flush_scheduled = false;
    std::unique_ptr<QObject> m_flush_context; // queued flushes die with the store
    QString m_set_aside_file;
};

// The one store of the process, created by the boot sequence.
QRLKeyValueStore *qrl_store();
// Replaces the process-wide store (the boot sequence; tests may install their own).
void qrl_install_store(std::unique_ptr<QRLKeyValueStore> store);

// True when the value is "set": neither none nor false.
bool qrl_truthy(const QVariant &value);
