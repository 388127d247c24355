/*
 * Turns the app object's observable state into one sentence and a reachable flag. inputs() takes a
 * fresh snapshot on each read, and the static text_for() and reachable_for() decide from that
 * snapshot alone, so nothing is cached. Bound views learn of changes through the dependencies
 * declared at load time.
 */
#include "QRLStatusLine.h"

#include "QRLAPI.h"
#include "QRLError.h"
#include "QRLKeyPathWatcher.h"
#include "QRLObserver.h"
#include "QRLSettings.h"

namespace {

// Runs once during static initialisation; the bool exists just to give the lambda a place to run.
// These paths start at this object's app property, while inputs() reads the same ones from the app
// itself, without the prefix. A path read there but not listed here would not refresh the views.
const bool declared = [] {
    const QStringList inputs{QStringLiteral("app.current_user.id"),
                             QStringLiteral("app.current_user.username"),
                             QStringLiteral("app.current_user.last_fetch_error"),
                             QStringLiteral("app.boxes.last_fetch_error"),
                             QStringLiteral("app.connected"),
                             QStringLiteral("app.connection_hold.outage")};
    dependent_property(&QRLStatusLine::staticMetaObject, "text", inputs);
    dependent_property(&QRLStatusLine::staticMetaObject, "reachable", inputs);
    return true;
}();

// Empty means no error, so an error without words becomes "error"; otherwise reachable_for() would
// take it for success.
QString error_text(const QVariant &value)
{
    if (!value.isValid())
        return {};
    // The exact type is compared as well, since canConvert() also accepts types that merely
    // convert.
    if (value.canConvert<QRLError>() && value.metaType() == QMetaType::fromType<QRLError>()) {
        const QString message = value.value<QRLError>().message;
        return message.isEmpty() ? QStringLiteral("error") : message;
    }
    const QString text = value.toString();
    return text.isEmpty() ? QStringLiteral("error") : text;
}

} // namespace

QRLStatusLine::QRLStatusLine(QObject *app) : m_app(app)
{
    Q_UNUSED(declared);
}

QRLStatusLine::Inputs QRLStatusLine::inputs() const
{
    Inputs in;
    in.host = qrl_settings().host;
    // Without an app the defaults remain, which read as reachable and "Signing in…".
    if (!m_app)
        return in;
    in.user_known = g(m_app, QStringLiteral("current_user.id")).isValid();
    in.username = g(m_app, QStringLiteral("current_user.username")).toString();
    in.user_fetch_error = error_text(g(m_app, QStringLiteral("current_user.last_fetch_error")));
    in.boxes_fetch_error = error_text(g(m_app, QStringLiteral("boxes.last_fetch_error")));
    in.connected = g(m_app, QStringLiteral("connected")).toBool();
    in.riding_out = g(m_app, QStringLiteral("connection_hold.outage")).toBool();
    return in;
}

bool QRLStatusLine::reachable_for(const Inputs &in)
{
    // One failed fetch is enough. A lost live connection alone does not count and changes only the
    // text.
    return in.user_fetch_error.isEmpty() && in.boxes_fetch_error.isEmpty();
}

QString QRLStatusLine::text_for(const Inputs &in)
{
    // Tested before the user, so a first fetch that fails reports the outage instead of signing in
    // forever.
    if (!reachable_for(in))
        return in.riding_out ? tr("Quarlo (%1) is not reachable — your boxes' forwards and sync "
                                  "keep running")
                                   .arg(QRLAPI::host_for_display(in.host))
                             : tr("Cannot reach Quarlo (%1) — retrying")
                                   .arg(QRLAPI::host_for_display(in.host));
    if (!in.user_known)
        return tr("Signing in…");
    // Known and answering, but not connected: the push channel is down.
    return in.connected ? tr("Connected as %1").arg(in.username)
                        : tr("Connected as %1 (live updates paused)").arg(in.username);
}
