/*
 * Moves boxes between states and keeps the stored state, the SSH server and the events to the
 * owner in step. act() checks that a transition is allowed and, for start and restart, leaves a
 * timer whose finish_start() completes it; set_state() and create_box() skip those checks and the
 * delay. State changes go through change_state(), which stores first and publishes second.
 * m_pending holds at most one timer for a box, so a change that overrides a delayed start cancels
 * it first.
 */
#include "DevBoxController.h"

#include "DevBoxServers.h"
#include "DevPushServer.h"
#include "DevStore.h"

#include <QJsonObject>
#include <QStringList>
#include <QTimer>

namespace {
const QString kRunning = QStringLiteral("running");
const QString kStopped = QStringLiteral("stopped");
const QString kStarting = QStringLiteral("starting");
const QString kRestarting = QStringLiteral("restarting");
const QString kBoxHost = QStringLiteral("127.0.0.1");
} // namespace

// A negative delay counts as zero. The push server may be null, in which case publish() does
// nothing.
DevBoxController::DevBoxController(DevStore &store, DevBoxServers *servers, DevPushServer *push,
                                   std::chrono::milliseconds start_delay, QObject *parent)
    : QObject(parent), m_store(store), m_servers(servers), m_push(push),
      m_start_delay(qMax(std::chrono::milliseconds(0), start_delay))
{
    // Only logged: the stored state stays as it was, so a box whose server died still reads
    // "running".
    connect(m_servers, &DevBoxServers::server_exited, this, [](qint64 box_id) {
        qWarning("quarlo-devservice: the SSH server of box %lld ended by itself", box_id);
    });
}

void DevBoxController::resume()
{
    for (const DevBox &box : m_store.boxes()) {
        // Keys are written before the server starts, so it comes up with the current list.
        sync_keys(box);
        if (box.state == kRunning || box.state == kStarting || box.state == kRestarting) {
            QString error;
            if (!run_server(box.id, &error)) {
                qWarning("quarlo-devservice: box %lld cannot start: %s", box.id, qPrintable(error));
                change_state(box.id, kStopped);
            } else if (box.state != kRunning) {
                // A box stored as "running" needs no change, so its owner gets no event for it.
                change_state(box.id, kRunning);
            }
        }
    }
}

DevBoxController::ActionResult DevBoxController::act(qint64 user_id, qint64 box_id,
                                                     const QString &action)
{
    const DevBox *box = m_store.box(box_id);
    // Someone else's box is reported like a missing one.
    if (!box || box->user_id != user_id)
        return ActionResult::NotFound;
    const QString state = box->state;
    if (action == QLatin1String("start")) {
        if (state != kStopped)
            return ActionResult::Conflict;
        change_state(box_id, kStarting);
    } else if (action == QLatin1String("restart")) {
        if (state != kRunning)
            return ActionResult::Conflict;
        // The server is down before "restarting" is stored and announced.
        stop_server(box_id);
        change_state(box_id, kRestarting);
    } else if (action == QLatin1String("stop")) {
        if (state != kRunning)
            return ActionResult::Conflict;
        stop_server(box_id);
        change_state(box_id, kStopped);
        return ActionResult::Accepted;
    } else {
        return ActionResult::UnknownAction;
    }
    // Needed before the insert below, which would replace the old pointer in m_pending but leave
    // that timer running to finish a second start.
    cancel_pending(box_id);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, box_id] { finish_start(box_id); });
    m_pending.insert(box_id, timer);
    timer->start(m_start_delay);
    return ActionResult::Accepted;
}

void DevBoxController::finish_start(qint64 box_id)
{
    // Also drops the timer that just fired. Its signal is still being delivered, which is why
    // cancel_pending() uses deleteLater().
    cancel_pending(box_id);
    QString error;
    if (!run_server(box_id, &error)) {
        qWarning("quarlo-devservice: box %lld cannot start: %s", box_id, qPrintable(error));
        change_state(box_id, kStopped);
        return;
    }
    change_state(box_id, kRunning);
}

// Takes any state without checking the transition. If the server cannot start, it returns before
// change_state(), so the stored state stays.
bool DevBoxController::set_state(qint64 box_id, const QString &state, QString *error)
{
    if (!m_store.box(box_id)) {
        if (error)
            *error = QStringLiteral("no such box");
        return false;
    }
    cancel_pending(box_id);
    if (state == kRunning) {
        if (!run_server(box_id, error))
            return false;
    } else {
        stop_server(box_id);
    }
    change_state(box_id, state);
    return true;
}

qint64 DevBoxController::create_box(qint64 user_id, const QString &name, const QString &state,
                                    qint64 id, QString *error)
{
    // An id of 0 or less skips this check and goes to add_box() as it is.
    if (id > 0 && m_store.box(id)) {
        *error = QStringLiteral("box %1 exists already").arg(id);
        return 0;
    }
    // Stored as stopped at first, so that its keys are in place before set_state() starts a
    // server. If that start fails, the box is removed again.
    const DevBox box = m_store.add_box(user_id, name, kStopped, id);
    sync_keys(box);
    if (state != kStopped && !set_state(box.id, state, error)) {
        m_store.remove_box(box.id);
        return 0;
    }
    // Other states were already announced through set_state(), so each new box gives one event.
    if (state == kStopped)
        publish(box.id);
    return box.id;
}

bool DevBoxController::delete_box(qint64 box_id)
{
    if (!m_store.box(box_id))
        return false;
    // Otherwise the timer would later call finish_start() for a box that is gone.
    cancel_pending(box_id);
    stop_server(box_id);
    return m_store.remove_box(box_id);
}

bool DevBoxController::crash(qint64 box_id)
{
    if (!m_servers->is_running(box_id))
        return false;
    m_servers->kill(box_id);
    return true;
}

void DevBoxController::keys_changed(qint64 user_id)
{
    for (const DevBox &box : m_store.boxes_of(user_id))
        sync_keys(box);
}

// Stored states are left alone, so resume() can bring the same boxes back at the next start.
void DevBoxController::stop_all()
{
    for (QTimer *timer : std::as_const(m_pending))
        timer->deleteLater();
    m_pending.clear();
    m_servers->stop_all();
}

bool DevBoxController::run_server(qint64 box_id, QString *error)
{
    const DevBox *box = m_store.box(box_id);
    if (!box)
        return false;
    // Asks for the port stored last time. The server may return another one, so the result is
    // written back before callers announce the state; 0 means failure.
    const quint16 port = m_servers->start(box_id, quint16(box->port), error);
    if (port == 0)
        return false;
    m_store.set_box_endpoint(box_id, kBoxHost, port);
    return true;
}

void DevBoxController::stop_server(qint64 box_id)
{
    m_servers->stop(box_id);
}

void DevBoxController::cancel_pending(qint64 box_id)
{
    // take() removes the entry and gives null when there is none, so repeated calls do nothing.
    if (QTimer *timer = m_pending.take(box_id)) {
        timer->stop();
        timer->deleteLater();
    }
}

void DevBoxController::change_state(qint64 box_id, const QString &state)
{
    // Must come first: publish() reads the box back from the store.
    m_store.set_box_state(box_id, state);
    publish(box_id);
}

void DevBoxController::publish(qint64 box_id)
{
    const DevBox *box = m_store.box(box_id);
    if (!box || !m_push)
        return;
    m_push->publish(QStringLiteral("private-user-%1").arg(box->user_id),
                    QStringLiteral("box_updated"), QJsonObject{{"box", DevStore::box_json(*box)}});
}

// Hands over the owner's complete key list, not just a change. A failed write is logged and the
// caller carries on.
void DevBoxController::sync_keys(const DevBox &box)
{
    QStringList lines;
    for (const DevPublicKey &key : m_store.keys_of(box.user_id))
        lines.append(key.key);
    QString error;
    if (!m_servers->set_authorized_keys(box.id, lines, &error))
        qWarning("quarlo-devservice: keys of box %lld not written: %s", box.id, qPrintable(error));
}
