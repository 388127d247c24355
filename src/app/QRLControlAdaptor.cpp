/*
 * Serves D-Bus calls about the user's boxes. Methods that take a box name first resolve it with
 * find_box, then pass through guards that send the error reply themselves, so a null, false or
 * empty result tells the caller only to return. What remains is handed to the box's services, or
 * read from them and sent back as JSON, lists or plain strings. Work that ends later marks the
 * call as delayed and replies from a callback, so each such path has to end in exactly one reply.
 * The adaptor's only own state is the app pointer; everything else is read afresh for each call.
 */
#include "QRLControlAdaptor.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBoxCollection.h"
#include "QRLBoxEditor.h"
#include "QRLBoxFileSync.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLBoxServices.h"
#include "QRLControl.h"
#include "QRLFileSyncFolders.h"
#include "QRLFileSyncTask.h"
#include "QRLKernel.h"
#include "QRLManagedSSHConfig.h"
#include "QRLPreferences.h"
#include "QRLSSHKeyPair.h"
#include "QRLSSHTunnel.h"
#include "QRLSSHTunnelTask.h"
#include "QRLUser.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <algorithm>

namespace {

// A default-built QJsonValue is null, so an empty text reaches the client as null rather than as
// "".
QJsonValue text_or_null(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// For error sentences only: a box without a state reads "it is unknown" there, while status()
// reports the same box's state as null.
QString state_text(const QRLBox &box)
{
    return box.state().isEmpty() ? QStringLiteral("unknown") : box.state();
}

} // namespace

// The bus object becomes the QObject parent, which is how Qt finds the adaptor's slots and what
// deletes it. `app` is kept as a plain pointer and used without a null check, so it must be valid
// for as long as the adaptor exists.
QRLControlAdaptor::QRLControlAdaptor(QRLAppInterface *app, QObject *bus_object)
    : QDBusAbstractAdaptor(bus_object), m_app(app)
{}

QHash<qlonglong, QString> QRLControlAdaptor::aliases() const
{
    // Without an SSH configuration the map is empty, so every lookup gives an empty alias and
    // callers need no case of their own.
    const QRLManagedSSHConfig *config = m_app->ssh_config();
    return config ? config->aliases() : QHash<qlonglong, QString>();
}

// Signed out, the answer still has all four keys, with `user` null and `boxes` empty; `connected`
// is reported regardless of the sign-in.
QJsonObject QRLControlAdaptor::status() const
{
    const bool signed_in = m_app->api() && m_app->api()->signed_in();
    const QRLUser *user = m_app->current_user();
    QJsonArray boxes;
    const QHash<qlonglong, QString> alias_of = aliases();
    if (signed_in && m_app->boxes()) {
        for (const auto &box : m_app->boxes()->boxes()) {
            // These defaults give a box without a tunnel configuration the same keys as any other,
            // so a client can read them without testing for their presence.
            QJsonObject forwarding{{"enabled", false},
                                   {"state", QJsonValue()},
                                   {"error", QJsonValue()},
                                   {"ports", QJsonArray()}};
            if (QRLBoxSSHTunnels *tunnels = qrl_configuration(box->ssh_tunnels())) {
                QJsonArray ports;
                for (const QRLSSHTunnel *tunnel : tunnels->tunnels()) {
                    // A tunnel whose origin port is not set is left out; toInt() would turn it
                    // into port 0 in the list.
                    if (tunnel->origin_port().isValid())
                        ports.append(tunnel->origin_port().toInt());
                }
                const QRLTunnelStatus status = tunnels->status();
                // The state is converted through its number, so the status's enum and
                // QRLSSHTunnelTask::State must keep the same values in the same order, or the name
                // sent is the wrong one. The sync state below depends on QRLFileSyncTask::State in
                // the same way.
                forwarding = {{"enabled", status.enabled},
                              {"state", QRLSSHTunnelTask::state_name(
                                            QRLSSHTunnelTask::State(int(status.state)))},
                              {"error", text_or_null(status.error_message)},
                              {"ports", ports}};
            }
            // Stands for a box without a file sync configuration: off, with each detail null and
            // no conflicts. When there is a configuration the whole object is replaced, so a key
            // added here must be added there too.
            QJsonObject sync{{"enabled", false},
                             {"state", QJsonValue()},
                             {"error", QJsonValue()},
                             {"last_sync", QJsonValue()},
                             {"waiting_reason", QJsonValue()},
                             {"conflicts", QJsonArray()},
                             {"held", QJsonValue()},
                             {"folder", QJsonValue()}};
            if (QRLBoxFileSync *file_sync = qrl_configuration(box->file_sync())) {
                // A box that never synced has no task yet: its status is an idle one's.
                const QRLFileSyncTask *task = file_sync->file_sync_task();
                const QRLFileSyncStatus status = file_sync->status();
                // An invalid date means no sync has been recorded and is sent as null. A valid one
                // is converted to UTC first, so the text does not depend on this machine's time
                // zone.
                const QDateTime last = status.last_synced_at;
                // `held` is an object only while the task is Waiting, and null in any other state
                // or without a task. A client can thus tell "nothing is being asked" from a
                // question whose lists happen to be empty.
                sync = {
                    {"enabled", status.enabled},
                    {"state",
                     QRLFileSyncTask::state_name(QRLFileSyncTask::State(int(status.state)))},
                    {"error", text_or_null(status.error_message)},
                    {"last_sync", last.isValid() ? QJsonValue(last.toUTC().toString(Qt::ISODate))
                                                 : QJsonValue()},
                    {"waiting_reason", text_or_null(status.waiting_reason)},
                    {"conflicts",
                     task ? QJsonArray::fromStringList(task->conflict_copies()) : QJsonArray()},
                    // The deletions that wait (paths in the folder): those made here, to make
                    // on the box, and the box's, to make here.
                    {"held",
                     task && task->state() == QRLFileSyncTask::State::Waiting
                         ? QJsonValue(QJsonObject{
                               {"on_box", QJsonArray::fromStringList(task->deletions_to_box())},
                               {"here", QJsonArray::fromStringList(task->deletions_to_local())}})
                         : QJsonValue()},
                    {"folder", text_or_null(box->file_sync()->local_path())}};
            }
            boxes.append(
                QJsonObject{{"id", box->id().toLongLong()},
                            {"name", box->name()},
                            {"alias", text_or_null(alias_of.value(box->id().toLongLong()))},
                            {"state", text_or_null(box->state())},
                            {"forwarding", forwarding},
                            {"sync", sync}});
        }
    }
    // The user name needs the sign-in as well as a user object: a user still held after signing
    // out is not reported.
    return QJsonObject{{"signed_in", signed_in},
                       {"user", signed_in && user ? text_or_null(user->username()) : QJsonValue()},
                       {"connected", m_app->connected()},
                       {"boxes", boxes}};
}

QString QRLControlAdaptor::Status()
{
    return QString::fromUtf8(QJsonDocument(status()).toJson(QJsonDocument::Compact));
}

// Marking the call as delayed stops Qt from sending the slot's return value, so the {} or plain
// return that follows a failure never reaches the client. A caller of fail() must not reply again.
void QRLControlAdaptor::fail(const QDBusMessage &call, const QString &error_name,
                             const QString &message)
{
    call.setDelayedReply(true); // no ordinary answer after this one
    QDBusConnection::sessionBus().send(call.createErrorReply(error_name, message));
}

// Returns a shared pointer, so the box stays alive while the calling method uses it, even if the
// collection drops it meanwhile.
std::shared_ptr<QRLBox> QRLControlAdaptor::find_box(const QString &name, const QDBusMessage &call)
{
    if (!m_app->api() || !m_app->api()->signed_in() || !m_app->boxes()) {
        fail(call, QRLControl::ERROR_NOT_SIGNED_IN, QStringLiteral("Quarlo is not signed in."));
        return {};
    }
    const QList<std::shared_ptr<QRLBox>> boxes = m_app->boxes()->boxes();
    const QHash<qlonglong, QString> alias_of = aliases();
    const QVariant user_id = m_app->current_user() ? m_app->current_user()->id() : QVariant();
    // The most exact match wins: the name as written, the alias (with or without its suffix),
    // the folder name, the name in any case, the id.
    const QList<std::function<bool(const QRLBox &)>> rules = {
        [&](const QRLBox &box) { return box.name() == name; },
        [&](const QRLBox &box) {
            // Only the typed name is lowered, so the comparison relies on aliases being lower
            // case. The empty check matters: without it an empty name would equal the missing
            // alias of the first box that has none.
            const QString alias = alias_of.value(box.id().toLongLong());
            return !alias.isEmpty() &&
                   (alias == name.toLower() ||
                    alias == name.toLower() + QRLManagedSSHConfig::ALIAS_SUFFIX);
        },
        [&](const QRLBox &box) {
            return QRLFileSyncFolders::folder_for(user_id, box.id(), box.name()) == name;
        },
        [&](const QRLBox &box) { return box.name().compare(name, Qt::CaseInsensitive) == 0; },
        [&](const QRLBox &box) { return box.id().toString() == name; },
    };
    // Rules are the outer loop, so a better rule wins over an earlier place in the list. With
    // boxes "Web" and "web" in that order, the name "web" finds the second by the first rule,
    // although the first would match when case is ignored. Within one rule the first box in the
    // list wins.
    for (const auto &rule : rules) {
        for (const auto &box : boxes) {
            if (rule(*box))
                return box;
        }
    }
    QStringList names;
    for (const auto &box : boxes)
        names << box->name();
    fail(call, QRLControl::ERROR_UNKNOWN_BOX,
         names.isEmpty() ? QStringLiteral("No box \"%1\": you have no boxes.").arg(name)
                         : QStringLiteral("No box \"%1\". Your boxes: %2.")
                               .arg(name, names.join(QStringLiteral(", "))));
    return {};
}

void QRLControlAdaptor::box_action(const QString &name, Action action, const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    if (!box)
        return;
    // Keeps the permission, the word for the error text and the member function to call together,
    // so that the check and the request cannot be for different actions.
    struct Kind
    {
        bool allowed;
        const char *verb;
        void (QRLBox::*send)(QRLCompletion);
    };
    // Stop is the final branch, taken for whatever is neither Start nor Restart. A new Action
    // needs a branch of its own here, or it would shut the box down.
    const Kind kind = action == Action::Start ? Kind{box->can_start(), "started", &QRLBox::start}
                      : action == Action::Restart
                          ? Kind{box->can_restart(), "restarted", &QRLBox::restart}
                          : Kind{box->can_shut_down(), "stopped", &QRLBox::shut_down};
    if (!kind.allowed) {
        fail(call, QRLControl::ERROR_NOT_POSSIBLE,
             QStringLiteral("%1 cannot be %2: it is %3.")
                 .arg(box->name(), QLatin1String(kind.verb), state_text(*box)));
        return;
    }
    // Answered when the service has taken the request (or refused it).
    call.setDelayedReply(true);
    ((*box).*kind.send)(
        [call](const std::optional<QRLError> &error, const std::optional<QRLOAuthResponse> &) {
            // The message was captured by value because the slot's reference does not outlast the
            // slot. Neither the adaptor nor the box is used here, so the reply does not depend on
            // either still existing.
            QDBusConnection::sessionBus().send(
                error ? call.createErrorReply(QRLControl::ERROR_FAILED, error->message)
                      : call.createReply());
        });
}

void QRLControlAdaptor::Start(const QString &box, const QDBusMessage &call)
{
    box_action(box, Action::Start, call);
}

void QRLControlAdaptor::Stop(const QString &box, const QDBusMessage &call)
{
    box_action(box, Action::Stop, call);
}

void QRLControlAdaptor::Restart(const QString &box, const QDBusMessage &call)
{
    box_action(box, Action::Restart, call);
}

// Success sets no delayed reply, so the client gets an empty answer as soon as the sync has been
// asked for; SyncAndWait is the one that reports how the run ended.
void QRLControlAdaptor::Sync(const QString &name, const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    if (!box)
        return;
    QRLBoxFileSyncService *file_sync = box->file_sync();
    // Tested before the sync settings, so a box that cannot run tasks is refused with its state as
    // the reason, even when its sync is off too.
    if (!box->can_run_tasks())
        return fail(call, QRLControl::ERROR_NOT_POSSIBLE,
                    QStringLiteral("%1 cannot sync: it is %2.").arg(box->name(), state_text(*box)));
    // Only the check is wanted, not the task: past this line file_sync is known not to be null.
    if (!sync_task_of(*box, call))
        return;
    file_sync->sync_now();
}

void QRLControlAdaptor::SyncAndWait(const QString &name, const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    if (!box)
        return;
    QRLBoxFileSyncService *file_sync = box->file_sync();
    const QRLBoxFileSync *configuration = qrl_configuration(file_sync);
    const QRLFileSyncTask *task = configuration ? configuration->file_sync_task() : nullptr;
    if (!box->can_run_tasks())
        return fail(call, QRLControl::ERROR_NOT_POSSIBLE,
                    QStringLiteral("%1 cannot sync: it is %2.").arg(box->name(), state_text(*box)));
    // Stricter than Sync: a task that exists but is Idle is refused as well, with the same text as
    // when sync is off.
    if (!file_sync || !file_sync->enabled() || !task ||
        task->state() == QRLFileSyncTask::State::Idle)
        return fail(call, QRLControl::ERROR_NOT_POSSIBLE,
                    QStringLiteral("File sync is off for %1.").arg(box->name()));

    // Answered when the run asked for here has ended: a run already going took its files
    // before this request, so the one after it is ours.
    call.setDelayedReply(true);
    // Shared by the two connections below, whichever fires first. Their lambdas hold it through
    // the shared pointer, and disconnecting both in answer() lets go of those references.
    struct Wait
    {
        QDBusMessage call;
        bool skip_one;
        bool answered = false;
        QMetaObject::Connection ended, gone;
        void answer(const QRLSyncRunEnd &end)
        {
            // Disconnecting does not recall a handler already posted to the main thread, so a
            // second end can still arrive after the reply. This flag keeps the call to one answer.
            if (answered)
                return;
            answered = true;
            QObject::disconnect(ended);
            QObject::disconnect(gone);
            // Indexed by the number of end.outcome, so the order must follow that enum: 0 replies
            // "synced", 2 replies "waiting". A new outcome needs an entry here.
            static const char *const outcomes[] = {"synced", "failed", "waiting"};
            QDBusConnection::sessionBus().send(call.createReply(
                QVariantList{QString::fromLatin1(outcomes[end.outcome]), end.message}));
        }
    };
    // The state is read before sync_now() below; read afterwards, it could show the run this call
    // started, whose end would then be skipped.
    auto wait =
        std::make_shared<Wait>(Wait{call, task->state() == QRLFileSyncTask::State::Syncing});
    // The handler runs later on the main thread, when the adaptor may already be deleted; the
    // pointer is then null and the handler does nothing.
    QPointer<QObject> context(this);
    // The direct connection runs the outer lambda on the emitting thread, where it only passes on
    // a copy of `end`. The Wait fields are read and changed on the main thread, which is why they
    // have no lock.
    wait->ended = connect(
        file_sync, &QRLBoxFileSyncService::run_ended, file_sync,
        [wait, context](const QRLSyncRunEnd &end) {
            // On the thread that ended the run; answered on the main thread.
            run_on_main([wait, context, end] {
                if (!context)
                    return;
                // If a run was going at the time of the call, its end is passed over and the next
                // one answers: "synced", then "synced" replies at the second. If that earlier run
                // fails, the failure is the answer at once. With no run going, the first end
                // answers.
                if (wait->skip_one && end.outcome != QRLSyncRunEnd::Failed) {
                    wait->skip_one = false;
                    return;
                }
                wait->skip_one = false;
                wait->answer(end);
            });
        },
        Qt::DirectConnection);
    // Once the service is destroyed no run_ended can follow, so the client is told of a failure
    // instead of being left waiting for its own timeout.
    wait->gone = connect(file_sync, &QObject::destroyed, this, [wait] {
        wait->answer({QRLSyncRunEnd::Failed, QStringLiteral("File sync stopped.")});
    });
    // Comes after both connections, so the end of even a very short run is not missed.
    file_sync->sync_now();
}

// A result that is not null also proves that the box's sync service and its configuration exist,
// which Sync and sync_of rely on. Null means the error has been sent.
QRLFileSyncTask *QRLControlAdaptor::sync_task_of(const QRLBox &box, const QDBusMessage &call)
{
    QRLBoxFileSyncService *file_sync = box.file_sync();
    QRLBoxFileSync *configuration = qrl_configuration(file_sync);
    QRLFileSyncTask *task = configuration ? configuration->file_sync_task() : nullptr;
    if (!file_sync || !file_sync->enabled() || !task) {
        fail(call, QRLControl::ERROR_NOT_POSSIBLE,
             QStringLiteral("File sync is off for %1.").arg(box.name()));
        return nullptr;
    }
    return task;
}

void QRLControlAdaptor::AnswerSync(const QString &name, const QString &answer,
                                   const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    if (!box)
        return;
    // Only the two known words get past this point. The text quoted back is cut to 40 characters,
    // so a long argument does not fill the error message.
    if (answer != QRLControl::ANSWER_DELETE && answer != QRLControl::ANSWER_RESTORE)
        return fail(
            call, QRLControl::ERROR_FAILED,
            QStringLiteral("\"%1\" is no answer (delete or restore).").arg(answer.left(40)));
    QRLFileSyncTask *task = sync_task_of(*box, call);
    if (!task)
        return;
    // The first sync's question is another one (which side wins), answered in the pane.
    if (task->state() != QRLFileSyncTask::State::Waiting || task->first_sync_pending())
        return fail(call, QRLControl::ERROR_NOT_POSSIBLE,
                    QStringLiteral("No deletions of %1 wait for an answer.").arg(box->name()));
    // The answer was checked above, so the else branch can only mean restore. The client gets an
    // empty reply when the slot returns.
    if (answer == QRLControl::ANSWER_DELETE)
        task->go_ahead();
    else
        task->restore();
}

QRLBoxFileSync *QRLControlAdaptor::sync_of(const QRLBox &box, const QDBusMessage &call)
{
    return sync_task_of(box, call) ? qrl_configuration(box.file_sync()) : nullptr;
}

void QRLControlAdaptor::Kept(const QString &name, const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    // Null covers both an unknown box and a box without sync; whichever check failed has already
    // replied, so a plain return is enough.
    QRLBoxFileSync *sync = box ? sync_of(*box, call) : nullptr;
    if (!sync)
        return;
    call.setDelayedReply(true);
    // The configuration may be deleted before the callback runs, and the box pointer of this
    // method is gone by then. Hence the guarded pointer and the copied name.
    const QPointer<QRLBoxFileSync> alive(sync);
    const QString box_name = box->name();
    sync->refresh_backups([alive, call, box_name] {
        if (!alive) {
            QDBusConnection::sessionBus().send(call.createErrorReply(
                QRLControl::ERROR_FAILED, QStringLiteral("File sync stopped.")));
            return;
        }
        QJsonArray kept;
        for (const QRLFileSyncBackups::Entry &entry : alive->backups()->entries())
            kept.append(
                QJsonObject{{QStringLiteral("path"), entry.path},
                            {QStringLiteral("side"), entry.side == QRLFileSyncBackups::Side::Box
                                                         ? QStringLiteral("box")
                                                         : QStringLiteral("here")},
                            {QStringLiteral("when"), entry.when.toUTC().toString(Qt::ISODate)},
                            {QStringLiteral("bytes"), entry.bytes}});
        // A problem on the box's side travels beside the list instead of turning the reply into an
        // error, so the entries that could be read still arrive.
        const QJsonObject answer{{QStringLiteral("box"), box_name},
                                 {QStringLiteral("box_error"), alive->backups()->box_error()},
                                 {QStringLiteral("kept"), kept}};
        QDBusConnection::sessionBus().send(call.createReply(
            QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))));
    });
}

void QRLControlAdaptor::PutBack(const QString &name, const QStringList &paths,
                                const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    QRLBoxFileSync *sync = box ? sync_of(*box, call) : nullptr;
    if (!sync)
        return;
    call.setDelayedReply(true);
    const QPointer<QRLBoxFileSync> alive(sync);
    // What is kept is read first: the newest version of each path goes back.
    sync->refresh_backups([alive, call, paths] {
        if (!alive) {
            QDBusConnection::sessionBus().send(call.createErrorReply(
                QRLControl::ERROR_FAILED, QStringLiteral("File sync stopped.")));
            return;
        }
        // Entries to restore and paths without a kept version are gathered separately, so one
        // unknown path does not stop the others from going back.
        QList<QRLFileSyncBackups::Entry> chosen;
        QStringList missing;
        const QList<QRLFileSyncBackups::Entry> entries = alive->backups()->entries();
        for (const QString &path : paths) {
            // Takes the first entry with this exact path, so it is the newest only as long as
            // entries() lists newer versions before older ones. A path given twice leads to the
            // same entry, which is chosen once.
            const auto newest =
                std::find_if(entries.begin(), entries.end(),
                             [&](const QRLFileSyncBackups::Entry &e) { return e.path == path; });
            if (newest == entries.end())
                missing << path + QStringLiteral(": nothing of it is kept");
            else if (!chosen.contains(*newest))
                chosen << *newest;
        }
        // Replies with two lists, what was restored and what was not. Asked for "a" and "b" with
        // only "a" kept, a successful run gives ["a"] and ["b: nothing of it is kept"]. Everything
        // is captured by value because put_back may call this after the method has returned.
        const auto answer = [call, missing](const QStringList &restored,
                                            const QStringList &failed) {
            QDBusConnection::sessionBus().send(
                call.createReply(QVariantList{restored, QStringList(missing + failed)}));
        };
        // With nothing to restore the reply is sent here, carrying just the missing paths; an
        // empty request gets two empty lists.
        if (chosen.isEmpty()) {
            answer({}, {});
            return;
        }
        alive->put_back(chosen, [answer](const QRLFileSyncBackupStore::PutBack &result) {
            answer(result.restored, result.failed);
        });
    });
}

// Returns the shell command without its first element, the program, so a command of four words
// gives the last three. EditorTarget sends the same command whole.
QStringList QRLControlAdaptor::SSHArguments(const QString &name, const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    if (!box)
        return {};
    if (!reachable(*box, call))
        return {};
    // What Open Shell runs: the alias where its entry is in effect, else the login, key and
    // known-hosts file of the app's own clients.
    return QRLBoxEditor::target_of(*box).shell_command.mid(1);
}

// Alias and editor are null when empty, so the client can tell that there is no alias to use or no
// editor chosen. The login and the full command are sent in either case.
QString QRLControlAdaptor::EditorTarget(const QString &name, const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    if (!box)
        return {};
    if (!reachable(*box, call))
        return {};
    const QRLEditor::Target target = QRLBoxEditor::target_of(*box);
    return QString::fromUtf8(
        QJsonDocument(
            QJsonObject{
                {"name", box->name()},
                {"alias", text_or_null(target.alias)},
                {"login", target.login},
                {"ssh", QJsonArray::fromStringList(target.shell_command)},
                {"editor", text_or_null(QRLPreferences::value(QRLPreferences::Editor).toString())},
            })
            .toJson(QJsonDocument::Compact));
}

// Access alone is not enough: a box without a host or a valid port is refused too, since there is
// nothing to connect to. The error names the box's state in all three cases.
bool QRLControlAdaptor::reachable(const QRLBox &box, const QDBusMessage &call)
{
    if (box.can_access_box() && !box.host().isEmpty() && box.port().isValid())
        return true;
    fail(call, QRLControl::ERROR_NOT_POSSIBLE,
         QStringLiteral("%1 cannot be reached: it is %2.").arg(box.name(), state_text(box)));
    return false;
}

QRLBoxSSHTunnels *QRLControlAdaptor::tunnels_of(const QRLBox &box, const QDBusMessage &call)
{
    QRLBoxSSHTunnels *tunnels = qrl_configuration(box.ssh_tunnels());
    if (!tunnels)
        fail(call, QRLControl::ERROR_NOT_POSSIBLE,
             QStringLiteral("Port forwarding is not available for %1.").arg(box.name()));
    return tunnels;
}

// The bus type is unsigned, so 0 and numbers far above 65535 can arrive; 70000 is refused here.
// AddForward depends on this check before it narrows the port to int.
bool QRLControlAdaptor::valid_port(uint port, const QDBusMessage &call)
{
    if (port >= 1 && port <= 65535)
        return true;
    fail(call, QRLControl::ERROR_NOT_POSSIBLE,
         QStringLiteral("%1 is not a port (1 to 65535).").arg(port));
    return false;
}

void QRLControlAdaptor::AddForward(const QString &name, uint port, const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    if (!box || !valid_port(port, call))
        return;
    QRLBoxSSHTunnels *tunnels = tunnels_of(*box, call);
    if (!tunnels)
        return;
    // Refuses a port that is already forwarded instead of adding a second tunnel for it. A tunnel
    // without an origin port reads as 0, which cannot equal a port that passed valid_port.
    for (const QRLSSHTunnel *tunnel : tunnels->tunnels()) {
        if (tunnel->origin_port().toUInt() == port)
            return fail(
                call, QRLControl::ERROR_NOT_POSSIBLE,
                QStringLiteral("Port %1 is already forwarded to %2.").arg(port).arg(box->name()));
    }
    // Into the list first, then on: the client starts once, with the new forward.
    tunnels->insert_tunnel(int(tunnels->local_tunnels().size()), new QRLSSHTunnel(int(port)));
    // Also switches forwarding on for a box that had it off. RemoveForward has no counterpart: it
    // leaves the setting as it is, even after the last tunnel.
    tunnels->set_enabled(true);
}

void QRLControlAdaptor::RemoveForward(const QString &name, uint port, const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    if (!box || !valid_port(port, call))
        return;
    QRLBoxSSHTunnels *tunnels = tunnels_of(*box, call);
    if (!tunnels)
        return;
    // remove_tunnel takes a position, so the search runs over the local list by index. The list is
    // a snapshot whose positions no longer hold after a removal, hence the return right after it.
    const QVariantList list = tunnels->local_tunnels();
    for (int index = 0; index < list.size(); ++index) {
        // The list carries plain QObject pointers in variants; an element that is not a tunnel
        // casts to null and is passed over.
        const auto *tunnel = qobject_cast<QRLSSHTunnel *>(list.at(index).value<QObject *>());
        if (tunnel && tunnel->origin_port().toUInt() == port) {
            tunnels->remove_tunnel(index);
            return;
        }
    }
    fail(call, QRLControl::ERROR_NOT_POSSIBLE,
         QStringLiteral("Port %1 is not forwarded to %2.").arg(port).arg(box->name()));
}

QString QRLControlAdaptor::Ports(const QString &name, const QDBusMessage &call)
{
    const std::shared_ptr<QRLBox> box = find_box(name, call);
    if (!box)
        return {};
    QRLBoxSSHTunnels *tunnels = tunnels_of(*box, call);
    if (!tunnels)
        return {};
    QJsonArray forwards;
    // The `error` key is present only when there is a message, unlike in status(), where it is
    // null; a client has to test for the key.
    const auto add = [&forwards](const QRLSSHTunnel *tunnel, bool detected) {
        QJsonObject forward{{"local_port", tunnel->port_number()},
                            {"box_port", tunnel->destination_port_number()},
                            {"detected", detected},
                            {"state", QRLSSHTunnel::state_name(tunnel->state())}};
        if (!tunnel->last_error_message().isEmpty())
            forward.insert(QStringLiteral("error"), tunnel->last_error_message());
        forwards.append(forward);
    };
    for (const QRLSSHTunnel *tunnel : tunnels->tunnels())
        add(tunnel, false);
    // Detected ports are held in a list of their own, so they are added after the configured ones
    // and marked to tell the two apart.
    for (const QRLSSHTunnel *tunnel : tunnels->detected_ports()->tunnels())
        add(tunnel, true);
    QJsonArray ignored;
    for (int port : tunnels->ignored_ports())
        ignored.append(port);
    // The forwards are listed even when forwarding is off, so `enabled` has to be read together
    // with them.
    const QJsonObject ports{{"box", box->name()},
                            {"enabled", tunnels->enabled()},
                            {"automatic", tunnels->auto_forward()},
                            {"ignored", ignored},
                            {"forwards", forwards}};
    return QString::fromUtf8(QJsonDocument(ports).toJson(QJsonDocument::Compact));
}
