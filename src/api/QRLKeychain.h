#pragma once

#include "QRLError.h"

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

class QObject;

// Blocking access to the OS keychain (generic-password items by service and account) over
// QtKeychain, with the insecure fallback off.
//
// QtKeychain answers asynchronously. Each operation here runs its job on one dedicated keychain
// thread with its own event loop, and the calling thread waits on a semaphore until the job has
// finished. The caller's thread runs no event loop while it waits, so none of the application's
// own handlers (timers, network answers, queued calls) can run in the middle of a session
// operation. The wait is bounded: a keychain that does not answer within `TIMEOUT` is an error.
// read_async is the one operation that does not wait.
namespace QRLKeychain {

inline const QString ERROR_DOMAIN = QStringLiteral("KeychainError");
// Error codes are QtKeychain's (QKeychain::Error); the message is the keychain's own text.
enum Code { NoError = 0, EntryNotFound = 1, OtherError = 7, TimedOut = 100 };
inline constexpr std::chrono::milliseconds TIMEOUT{120000};

struct Result
{
    std::optional<QString> data;   // the secret, when one was read
    std::optional<QRLError> error; // none on success
    bool not_found() const { return error && error->code == EntryNotFound; }
};

Result read(const QString &service, const QString &account);
// The same read without waiting, for the main thread, where a keyring that first asks the user
// to unlock it must not freeze the app: `done` runs later on the main thread, unless `context`
// (a main-thread object) is gone by then. No time limit applies.
void read_async(const QString &service, const QString &account, QObject *context,
                std::function<void(const Result &)> done);
// Stores the secret, replacing any item with the same service and account.
Result write(const QString &service, const QString &account, const QString &secret);
// Deletes the item; a missing item is reported as EntryNotFound.
Result remove(const QString &service, const QString &account);

} // namespace QRLKeychain
