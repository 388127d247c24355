/*
 * Answers the dev service's requests under /admin, which inspect and change its boxes, users, push
 * connections and logs and make later requests fail on purpose. handle() returns nothing for other
 * paths, leaving them to its caller; for its own it checks the client's address, then the token,
 * then the form, and only then picks a route by the pieces of the path. Paths under boxes go on to
 * boxes(). The state lives in the service's store, box controller, push server and logs, reached
 * through m_service. Most answers are built at once, but log listings are deferred and finished
 * from a worker thread's result.
 */
#include "DevAdminRoutes.h"

#include "DevBoxController.h"
#include "DevPushServer.h"
#include "DevSecrets.h"
#include "DevService.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QtConcurrent/QtConcurrentRun>

namespace {

constexpr qint64 max_failure_body_bytes = 256 * 1024 * 1024;

DevResponse not_found()
{
    return DevResponse::error(404, QStringLiteral("not_found"));
}

// A 405 answer has to name the methods that would work, so each route passes its own list for the
// Allow header.
DevResponse wrong_method(const QByteArray &allowed)
{
    DevResponse r = DevResponse::error(405, QStringLiteral("method_not_allowed"));
    r.headers.emplaceBack("Allow", allowed);
    return r;
}

// A log's listing, spliced together off the service's thread: megabytes of entries keep no
// other request waiting.
DevResponse listing(const char *member, QList<DevJsonLog::Entry> entries)
{
    DevResponse r;
    // The job takes over its own list of entries, so the log can grow or be cleared meanwhile. Of
    // member only the pointer is kept and read later on another thread, so callers must pass a
    // string literal.
    r.deferred = [member, entries = std::move(entries)](DevResponse::Completion done) {
        // Has no parent: it deletes itself once the answer is handed over.
        auto *watcher = new QFutureWatcher<QByteArray>;
        // Connected before setFuture(), so that a job that ends at once is not missed. The slot
        // runs in the watcher's thread, not in the worker, and so does the completion.
        QObject::connect(watcher, &QFutureWatcher<QByteArray>::finished, watcher, [watcher, done] {
            DevResponse answer;
            answer.body = watcher->result();
            done(answer);
            watcher->deleteLater();
        });
        watcher->setFuture(
            QtConcurrent::run([member, entries] { return DevJsonLog::listing(member, entries); }));
    };
    return r;
}

// The store's JSON for a box plus its owner. The username is left out when the store has no user
// with that id.
QJsonObject admin_box_json(DevService &service, const DevBox &box)
{
    QJsonObject o = DevStore::box_json(box);
    o.insert(QStringLiteral("user_id"), box.user_id);
    if (const DevUser *u = service.store().user(box.user_id))
        o.insert(QStringLiteral("username"), u->username);
    return o;
}

} // namespace

std::optional<DevResponse> DevAdminRoutes::handle(const DevRequest &request)
{
    // The slash matters: "/admin/boxes" is taken, "/administrator" is not.
    if (request.path != QLatin1String("/admin") &&
        !request.path.startsWith(QLatin1String("/admin/")))
        return std::nullopt;
    if (!request.remote.isLoopback())
        return DevResponse::error(403, QStringLiteral("forbidden"),
                                  QStringLiteral("the admin interface is for loopback clients"));
    // The bearer token comes first and the header is read only when there is none, so a wrong
    // bearer token is refused even if the header holds the right one.
    QByteArray given = request.bearer_token().toUtf8();
    if (given.isEmpty())
        given = request.header("X-Admin-Token").trimmed();
    // An empty token is refused before the comparison, so it could not match even an empty admin
    // token. The comparison takes constant time, so that its duration does not tell how much of a
    // guess was right.
    if (given.isEmpty() ||
        !DevSecrets::equal_constant_time(given, m_service.admin_token().toUtf8()))
        return DevResponse::error(401, QStringLiteral("invalid_admin_token"));
    // Checked after the token, so a client without one gets 401 whatever its form looks like.
    if (!request.form_error.isEmpty())
        return DevResponse::error(400, QStringLiteral("invalid_request"), request.form_error);

    // Drops empty pieces and the leading "admin": "/admin/boxes/7/state" becomes "boxes", "7",
    // "state". Plain "/admin" leaves an empty list, whose value(0) is an empty string, and ends in
    // the 404 at the bottom.
    const QStringList path = request.path.split(QLatin1Char('/'), Qt::SkipEmptyParts).mid(1);
    const QString head = path.value(0);
    const QString &m = request.method;

    if (head == QLatin1String("boxes"))
        return boxes(request, path);

    if (head == QLatin1String("users") && path.size() == 1) {
        if (m != QLatin1String("GET"))
            return wrong_method("GET");
        QJsonArray users;
        for (const DevUser &u : m_service.store().users())
            users.append(QJsonObject{{"id", u.id},
                                     {"username", u.username},
                                     {"email", u.email},
                                     {"full_name", u.full_name}});
        return DevResponse::json(200, {{"users", users}});
    }
    if (head == QLatin1String("users") && path.size() == 3 &&
        path[2] == QLatin1String("revoke_tokens")) {
        if (m != QLatin1String("POST"))
            return wrong_method("POST");
        const DevUser *u = m_service.store().user_by_name(path[1]);
        if (!u)
            return not_found();
        return DevResponse::json(200, {{"revoked", m_service.store().revoke_tokens(u->id)}});
    }
    // Arranges for coming requests to fail with a chosen status.
    if (head == QLatin1String("fail") && path.size() == 1) {
        if (m != QLatin1String("POST"))
            return wrong_method("POST");
        bool count_ok = false, status_ok = false;
        // A missing field reads as empty text, which does not convert, so leaving out count or
        // status gives 400. A count of 0 is accepted.
        const int count = request.field(QStringLiteral("count")).toInt(&count_ok);
        const int status = request.field(QStringLiteral("status")).toInt(&status_ok);
        if (!count_ok || !status_ok || count < 0 || status < 100 || status > 599)
            return DevResponse::error(400, QStringLiteral("invalid_request"),
                                      QStringLiteral("count >= 0 and status 100..599 required"));
        QString prefix = request.field(QStringLiteral("path"));
        // Without a path the failures are meant for the API's paths.
        if (prefix.isEmpty())
            prefix = QStringLiteral("/api/v0/");
        // An optional body replaces the JSON error (also an empty one).
        QByteArray body;
        if (request.has_field(QStringLiteral("body"))) {
            body = request.field(QStringLiteral("body")).toUtf8();
            // A null body stands for "no body given". An empty field can convert to a null array,
            // so it is replaced by an empty one that is not null, to keep the two cases apart.
            if (body.isNull())
                body = QByteArray("");
        }
        // repeat: the body that many times over, for answers larger than a request may be.
        if (request.has_field(QStringLiteral("repeat"))) {
            bool repeat_ok = false;
            const qint64 repeat = request.field(QStringLiteral("repeat")).toLongLong(&repeat_ok);
            if (!repeat_ok || repeat < 1 || body.isEmpty() ||
                repeat * body.size() > max_failure_body_bytes)
                return DevResponse::error(
                    400, QStringLiteral("invalid_request"),
                    QStringLiteral("repeat >= 1 with a body, at most %1 bytes in all")
                        .arg(max_failure_body_bytes));
            body = body.repeated(repeat);
        }
        m_service.fail_next_requests(count, status, prefix, body);
        return DevResponse::json(200, {{"count", count}, {"status", status}, {"path", prefix}});
    }
    if (head == QLatin1String("push") && path.value(1) == QLatin1String("drop") &&
        path.size() == 2) {
        if (m != QLatin1String("POST"))
            return wrong_method("POST");
        // Counted before the drop, since afterwards these connections can no longer be counted.
        const int count = m_service.push().connection_count();
        m_service.push().drop_all_connections();
        return DevResponse::json(200, {{"dropped", count}});
    }
    if (head == QLatin1String("push") && path.value(1) == QLatin1String("frame") &&
        path.size() == 2) {
        if (m != QLatin1String("POST"))
            return wrong_method("POST");
        const QString binary = request.field(QStringLiteral("binary"));
        // The frame field must be present but may be empty. Without binary, or with 0, the frame
        // goes out as text.
        if (!request.has_field(QStringLiteral("frame")) ||
            !(binary.isEmpty() || binary == QLatin1String("0") || binary == QLatin1String("1")))
            return DevResponse::error(400, QStringLiteral("invalid_request"),
                                      QStringLiteral("frame required, binary=1 or 0"));
        const int sent = m_service.push().send_raw_frame(
            request.field(QStringLiteral("frame")).toUtf8(), binary == QLatin1String("1"));
        return DevResponse::json(200, {{"sent", sent}});
    }
    if (head == QLatin1String("push") && path.value(1) == QLatin1String("ignore_pings") &&
        path.size() == 2) {
        if (m != QLatin1String("POST"))
            return wrong_method("POST");
        const QString on = request.field(QStringLiteral("on"));
        if (on != QLatin1String("1") && on != QLatin1String("0"))
            return DevResponse::error(400, QStringLiteral("invalid_request"),
                                      QStringLiteral("on=1 or on=0 required"));
        // The request says whether to ignore pings, the server's setting whether to answer them,
        // so the value is turned round: on=1 sets false.
        m_service.push().set_answers_pings(on == QLatin1String("0"));
        return DevResponse::json(200, {{"ignore_pings", on == QLatin1String("1")}});
    }
    if (head == QLatin1String("analytics") && path.size() == 1) {
        if (m == QLatin1String("GET"))
            return listing("events", m_service.analytics_events().snapshot());
        if (m == QLatin1String("DELETE")) {
            m_service.analytics_events().clear();
            return DevResponse::json(200, {});
        }
        return wrong_method("GET, DELETE");
    }
    if (head == QLatin1String("requests") && path.size() == 1) {
        if (m == QLatin1String("GET")) {
            // A missing or unreadable "after" converts to 0.
            const qint64 after = request.query.queryItemValue(QStringLiteral("after")).toLongLong();
            return listing("requests", m_service.request_log().snapshot(after));
        }
        if (m == QLatin1String("DELETE")) {
            m_service.request_log().clear();
            return DevResponse::json(200, {});
        }
        return wrong_method("GET, DELETE");
    }
    return not_found();
}

// One piece of path means the whole list, two mean one box, three an action on that box.
DevResponse DevAdminRoutes::boxes(const DevRequest &request, const QStringList &path)
{
    const QString &m = request.method;
    DevStore &store = m_service.store();
    if (path.size() == 1) {
        if (m == QLatin1String("GET")) {
            QJsonArray list;
            for (const DevBox &box : store.boxes())
                list.append(admin_box_json(m_service, box));
            return DevResponse::json(200, {{"boxes", list}});
        }
        if (m != QLatin1String("POST"))
            return wrong_method("GET, POST");
        // When both fields are given, user_id wins and user is not looked at.
        const DevUser *user =
            request.has_field(QStringLiteral("user_id"))
                ? store.user(DevStore::parse_id(request.field(QStringLiteral("user_id"))))
                : store.user_by_name(request.field(QStringLiteral("user")));
        if (!user)
            return DevResponse::error(422, QStringLiteral("unknown_user"));
        // The default applies only when the field is missing; an empty state is passed on as it
        // is.
        const QString state = request.has_field(QStringLiteral("state"))
                                  ? request.field(QStringLiteral("state"))
                                  : QStringLiteral("stopped");
        // 0 means that no particular id is asked for. parse_id() also gives 0 for text it does not
        // accept, so that case is refused here; otherwise a mistyped id would quietly count as no
        // wish at all.
        qint64 wanted_id = 0;
        if (request.has_field(QStringLiteral("id"))) {
            wanted_id = DevStore::parse_id(request.field(QStringLiteral("id")));
            if (!wanted_id)
                return DevResponse::error(422, QStringLiteral("invalid_id"));
        }
        QString error;
        const qint64 id = m_service.boxes().create_box(
            user->id, request.field(QStringLiteral("name")), state, wanted_id, &error);
        // create_box() reports failure with id 0 and puts the reason in error, which goes into the
        // answer.
        if (!id)
            return DevResponse::error(422, QStringLiteral("not_created"), error);
        return DevResponse::json(201, {{"box", admin_box_json(m_service, *store.box(id))}});
    }
    // path[1] exists here, because both methods allowed for the bare list, and the refusal of
    // others, have returned above.
    const qint64 id = DevStore::parse_id(path[1]);
    // From here on the box is known to exist, which the lines below rely on when they dereference
    // store.box(id).
    if (!id || !store.box(id) || path.size() > 3)
        return not_found();
    if (path.size() == 2) {
        if (m != QLatin1String("DELETE") && m != QLatin1String("GET"))
            return wrong_method("GET, DELETE");
        if (m == QLatin1String("GET"))
            return DevResponse::json(200, {{"box", admin_box_json(m_service, *store.box(id))}});
        m_service.boxes().delete_box(id);
        return DevResponse::json(200, {});
    }
    if (path[2] == QLatin1String("state")) {
        if (m != QLatin1String("PUT") && m != QLatin1String("POST"))
            return wrong_method("PUT, POST");
        if (!request.has_field(QStringLiteral("state")))
            return DevResponse::error(400, QStringLiteral("invalid_request"),
                                      QStringLiteral("state is required"));
        QString error;
        // A refusal by the controller is answered with 500 and its error text.
        if (!m_service.boxes().set_state(id, request.field(QStringLiteral("state")), &error))
            return DevResponse::error(500, QStringLiteral("box_server_failed"), error);
        // The box is read from the store again after the change, so the answer shows what the
        // store now holds.
        return DevResponse::json(200, {{"box", admin_box_json(m_service, *store.box(id))}});
    }
    if (path[2] == QLatin1String("crash")) {
        if (m != QLatin1String("POST"))
            return wrong_method("POST");
        // A false result is answered with 409: the request is well formed but does not fit the
        // box's present state.
        if (!m_service.boxes().crash(id))
            return DevResponse::error(409, QStringLiteral("not_running"));
        return DevResponse::json(200, {{"box", admin_box_json(m_service, *store.box(id))}});
    }
    return not_found();
}
