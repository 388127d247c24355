/*
 * Answers OAuth token requests, the /api/v0 calls, push channel authorisation and analytics events
 * from the state that DevService holds. handle() picks a route by path alone; the route then makes
 * its checks and returns the first failure as the response. Requests under /api/v0 pass one gate,
 * api(), which turns the bearer token into a user id and checks the scope, so the handlers behind
 * it take the id as proven. The token route answers later than the others: secrets are hashed on a
 * worker thread, while the store is used only before and after that, on the service's side.
 */
#include "DevApiRoutes.h"

#include "DevBoxController.h"
#include "DevPushServer.h"
#include "DevService.h"
#include "DevSshPublicKey.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace {

// HTTP wants a 405 to name the methods that do work, so callers pass the full list for the path:
// GET and POST become "Allow: GET, POST".
DevResponse method_not_allowed(const QStringList &allowed)
{
    DevResponse r = DevResponse::error(405, QStringLiteral("method_not_allowed"));
    r.headers.emplaceBack("Allow", allowed.join(QStringLiteral(", ")).toLatin1());
    return r;
}

// Callers test form_error first and call this before they read any field, so a form that failed to
// parse is not mistaken for one with missing fields.
DevResponse bad_form(const DevRequest &request)
{
    return DevResponse::error(400, QStringLiteral("invalid_request"), request.form_error);
}

// token_user() reports failure only as user id 0, so one answer has to cover a missing, an unknown
// and a revoked token.
DevResponse unauthorized_token()
{
    DevResponse r = DevResponse::error(401, QStringLiteral("invalid_token"),
                                       QStringLiteral("missing, unknown or revoked access token"));
    r.headers.emplaceBack("WWW-Authenticate", "Bearer realm=\"quarlo\", error=\"invalid_token\"");
    return r;
}

// 403 and not 401: the token itself was accepted, and sending it again cannot help. The client has
// to ask for a token with the named scope.
DevResponse insufficient_scope(const QString &needed)
{
    return DevResponse::error(403, QStringLiteral("insufficient_scope"),
                              QStringLiteral("the token lacks the scope \"%1\"").arg(needed));
}

// Compares whole words of the space-separated list. A token with only "public_keys" does not pass
// for "public", as it would with a substring search.
bool has_scope(const QString &scope_text, const QString &needed)
{
    return scope_text.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(needed);
}

// What clients see of a key. The key line itself stays out of the answer.
QJsonObject key_json(const DevPublicKey &k)
{
    return QJsonObject{{"id", k.id}, {"name", k.name}, {"md5_fingerprint", k.md5_fingerprint}};
}

// The event as the sink keeps it: as sent when its JSON fits in DevRequestLog::max_text bytes,
// else a summary with its name, its size and the start of its properties' JSON text.
QJsonObject bounded_event(const QJsonObject &event)
{
    // Measured on the compact JSON in UTF-8, so the limit counts bytes and not characters.
    const qsizetype size = QJsonDocument(event).toJson(QJsonDocument::Compact).size();
    if (size <= DevRequestLog::max_text)
        return event;
    // QJsonDocument takes only an object or an array at the top, but a client may send any JSON
    // value as properties. Wrapping it in an array makes them all printable: 5 becomes "[5]", and
    // cutting one character at each end gives "5" again.
    QByteArray properties = QJsonDocument(QJsonArray{event.value(QLatin1String("properties"))})
                                .toJson(QJsonDocument::Compact);
    properties = properties.mid(1, properties.size() - 2); // without the array's brackets
    // "bytes" is the size of the whole event, not of the properties text, so a reader can tell how
    // much was cut.
    return QJsonObject{
        {"event", DevRequestLog::bounded(event.value(QLatin1String("event")).toString(), 256)},
        {"truncated", true},
        {"bytes", size},
        {"properties_text", DevRequestLog::bounded(QString::fromUtf8(properties))}};
}

} // namespace

std::optional<DevResponse> DevApiRoutes::handle(const DevRequest &request)
{
    const QString &path = request.path;
    if (path == QLatin1String("/oauth/token"))
        return token(request);
    // The slash in the prefix keeps a path such as "/api/v0x" out; the bare "/api/v0" is let in
    // and ends as a 404 in api().
    if (path == QLatin1String("/api/v0") || path.startsWith(QLatin1String("/api/v0/")))
        return api(request);
    if (path == QLatin1String("/pusher/auth"))
        return pusher_auth(request);
    if (path == QLatin1String("/track") || path == QLatin1String("/track/"))
        return track(request);
    return std::nullopt;
}

// Serves the password grant only. Errors in the method, the form or the Basic header are returned
// at once; errors in the grant are held back in grant_error until the client has been checked.
DevResponse DevApiRoutes::token(const DevRequest &request)
{
    if (request.method != QLatin1String("POST"))
        return method_not_allowed({QStringLiteral("POST")});
    if (!request.form_error.isEmpty())
        return bad_form(request);

    // Client authentication: HTTP Basic, or client_id/client_secret form fields.
    QString client_id = request.field(QStringLiteral("client_id"));
    QString client_secret = request.field(QStringLiteral("client_secret"));
    const QByteArray auth = request.header("Authorization").trimmed();
    // The scheme name is matched in any case, as HTTP asks. When the header is there, its
    // credentials replace those from the form fields.
    if (auth.left(6).compare("Basic ", Qt::CaseInsensitive) == 0) {
        const auto decoded = QByteArray::fromBase64Encoding(
            auth.mid(6).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
        // Undecodable Base64 and a missing colon both give -1 and share one answer. The first
        // colon splits, and percent-decoding comes after the split, so "a%3Ab:c:d" gives the id
        // "a:b" and the secret "c:d". Decoding first would split the id at its own colon.
        const qsizetype colon = decoded ? decoded.decoded.indexOf(':') : -1;
        if (colon < 0)
            return DevResponse::error(400, QStringLiteral("invalid_request"),
                                      QStringLiteral("malformed Basic credentials"));
        client_id = QString::fromUtf8(QByteArray::fromPercentEncoding(decoded.decoded.left(colon)));
        client_secret =
            QString::fromUtf8(QByteArray::fromPercentEncoding(decoded.decoded.mid(colon + 1)));
    }

    // Everything but the two hash checks is decided here; the checks run on another thread
    // (each costs tens of milliseconds) and the answer follows on this one. A wrong client comes
    // before any error in the grant, as it would if the checks ran first.
    std::optional<DevResponse> grant_error;
    // A request without a scope field gets every scope; one with the field gets just what it
    // names.
    QString scope = scopes.join(QLatin1Char(' '));
    const QString username = request.field(QStringLiteral("username"));
    const QString password = request.field(QStringLiteral("password"));
    if (!request.has_field(QStringLiteral("grant_type"))) {
        grant_error = DevResponse::error(400, QStringLiteral("invalid_request"),
                                         QStringLiteral("grant_type is missing"));
    } else if (request.field(QStringLiteral("grant_type")) != QLatin1String("password")) {
        // An empty user name is refused here, but the password only has to be present: an empty
        // one goes on to the hash check and fails or passes there.
        grant_error = DevResponse::error(400, QStringLiteral("unsupported_grant_type"));
    } else if (username.isEmpty() || !request.has_field(QStringLiteral("password"))) {
        grant_error = DevResponse::error(400, QStringLiteral("invalid_request"),
                                         QStringLiteral("username and password are required"));
    } else if (request.has_field(QStringLiteral("scope"))) {
        const QStringList asked =
            request.field(QStringLiteral("scope")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Stops at the first unknown scope, which is the one named in the error.
        for (const QString &s : asked) {
            if (!scopes.contains(s)) {
                grant_error = DevResponse::error(400, QStringLiteral("invalid_scope"),
                                                 QStringLiteral("unknown scope \"%1\"").arg(s));
                break;
            }
        }
        // A scope field that is present but blank skips the loop above. It is an error and does
        // not fall back to the full list.
        if (asked.isEmpty())
            grant_error = DevResponse::error(400, QStringLiteral("invalid_scope"));
        scope = asked.join(QLatin1Char(' '));
    }

    // Both hashes are fetched now and copied into the lambdas, so the worker thread never touches
    // the store.
    const QString client_hash = m_service.store().client_secret_hash(client_id);
    const QString user_hash = m_service.store().password_hash(username);
    // With a grant error already known the password cannot change the outcome, so its costly hash
    // is skipped.
    const bool check_password = !grant_error.has_value();
    // The lambdas hold this pointer and not the routes object, so they do not depend on
    // DevApiRoutes when the answer comes.
    DevService *service = &m_service;
    DevResponse deferred;
    // Captures by value: the request and the locals of token() are gone by the time the checks
    // finish.
    deferred.deferred = [=](DevResponse::Completion done) {
        QtConcurrent::run([=] {
            const bool client_ok =
                !client_id.isEmpty() && DevStore::verify_secret(client_secret, client_hash);
            // The && order saves work: a wrong client costs one hash, and the password is tried
            // only for a proven client.
            const bool password_ok =
                client_ok && check_password && DevStore::verify_secret(password, user_hash);
            return std::make_pair(client_ok, password_ok);
        }).then(service, [=](std::pair<bool, bool> ok) {
            // Runs in the thread of the service object, given as the context of then(), so the
            // store may be used again from here on.
            if (!ok.first) {
                DevResponse r =
                    DevResponse::error(401, QStringLiteral("invalid_client"),
                                       QStringLiteral("unknown client or wrong secret"));
                r.headers.emplaceBack("WWW-Authenticate", "Basic realm=\"quarlo\"");
                done(r);
                return;
            }
            if (grant_error) {
                done(*grant_error);
                return;
            }
            // The user is looked up after the hash check because other requests may have changed
            // the store meanwhile. An unknown name and a wrong password get the same answer, so
            // the reply does not tell which names exist.
            const DevUser *user = service->store().user_by_name(username);
            if (!ok.second || !user) {
                done(DevResponse::error(401, QStringLiteral("invalid_grant"),
                                        QStringLiteral("wrong user name or password")));
                return;
            }
            const QString token = service->store().issue_token(user->id, client_id, scope);
            done(DevResponse::json(
                200, {{"access_token", token},
                      {"token_type", "bearer"},
                      {"scope", scope},
                      {"created_at", QDateTime::currentSecsSinceEpoch()},
                      {"expires_in", qint64(service->store().access_token_lifetime.count())}}));
        });
    };
    return deferred;
}

// Checks run in a fixed order: token (401), first path segment (404), scope (403), then the rest
// of the path and the method in the handler. Without a valid token even an unknown resource
// answers 401.
DevResponse DevApiRoutes::api(const DevRequest &request)
{
    QString scope;
    const qint64 user_id = m_service.store().token_user(request.bearer_token(), &scope);
    if (!user_id)
        return unauthorized_token();
    // Empty segments are dropped, so "boxes//7/stop/" reads as boxes, 7, stop. The bare "/api/v0"
    // gives an empty list, for which value(0) is an empty string that matches no resource.
    const QStringList path = request.path.mid(QStringLiteral("/api/v0/").size())
                                 .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString head = path.value(0);
    QString needed;
    if (head == QLatin1String("boxes"))
        needed = QStringLiteral("boxes");
    else if (head == QLatin1String("public_keys"))
        needed = QStringLiteral("public_keys");
    else if (head == QLatin1String("user"))
        needed = path.value(1) == QLatin1String("sign_in_token") ? QStringLiteral("web")
                                                                 : QStringLiteral("user");
    else
        return DevResponse::error(404, QStringLiteral("not_found"));
    // The one scope check for all handlers below; a new resource must set needed above before it
    // gets here.
    if (!has_scope(scope, needed))
        return insufficient_scope(needed);

    if (head == QLatin1String("boxes"))
        return boxes(request, user_id, path);
    if (head == QLatin1String("user"))
        return user(request, user_id, path);
    // Keys have no sub-paths, so "public_keys/3" ends here. The other two handlers check their own
    // path lengths.
    if (path.size() != 1)
        return DevResponse::error(404, QStringLiteral("not_found"));
    return public_keys(request, user_id);
}

// Takes two shapes: GET boxes for the list, and PUT boxes/<id>/<action> for a change.
DevResponse DevApiRoutes::boxes(const DevRequest &request, qint64 user_id, const QStringList &path)
{
    if (path.size() == 1) {
        if (request.method != QLatin1String("GET"))
            return method_not_allowed({QStringLiteral("GET")});
        QJsonArray list;
        for (const DevBox &box : m_service.store().boxes_of(user_id))
            list.append(DevStore::box_json(box));
        return DevResponse::json(200, {{"boxes", list}});
    }
    const qint64 box_id = DevStore::parse_id(path.value(1));
    static const QStringList actions = {"start", "restart", "stop"};
    // The length is tested first, so path[2] is read only when it exists. An id of 0 counts as
    // unusable. Path errors come before method errors: a GET on an unknown action is a 404, not a
    // 405.
    if (path.size() != 3 || !box_id || !actions.contains(path[2]))
        return DevResponse::error(404, QStringLiteral("not_found"));
    if (request.method != QLatin1String("PUT"))
        return method_not_allowed({QStringLiteral("PUT")});
    // act() checks the owner, and another user's box answers 404 just like one that does not
    // exist.
    switch (m_service.boxes().act(user_id, box_id, path[2])) {
    case DevBoxController::ActionResult::Accepted: {
        // Read after act(), so the answer carries the new state, such as "starting" for a start.
        // The step to "running" follows after the delay, hence 202.
        const DevBox *box = m_service.store().box(box_id);
        return DevResponse::json(202, {{"box", DevStore::box_json(*box)}});
    }
    case DevBoxController::ActionResult::Conflict:
        return DevResponse::error(
            409, QStringLiteral("conflict"),
            QStringLiteral("the box is %1").arg(m_service.store().box(box_id)->state));
    // UnknownAction cannot come up while the actions list above matches the names in act(). Add a
    // new action in both places.
    case DevBoxController::ActionResult::NotFound:
    case DevBoxController::ActionResult::UnknownAction:
        break;
    }
    return DevResponse::error(404, QStringLiteral("not_found"));
}

DevResponse DevApiRoutes::user(const DevRequest &request, qint64 user_id, const QStringList &path)
{
    if (path.size() > 2 || (path.size() == 2 && path[1] != QLatin1String("sign_in_token")))
        return DevResponse::error(404, QStringLiteral("not_found"));
    if (request.method != QLatin1String("GET"))
        return method_not_allowed({QStringLiteral("GET")});
    // Although it is a GET, each call goes to issue_sign_in_token(), and it needs the "web" scope
    // that api() chose for this path.
    if (path.size() == 2)
        return DevResponse::json(
            200, {{"sign_in_token", m_service.store().issue_sign_in_token(user_id)}});
    const DevUser *u = m_service.store().user(user_id);
    return DevResponse::json(200, {{"user", QJsonObject{{"id", u->id},
                                                        {"username", u->username},
                                                        {"email", u->email},
                                                        {"full_name", u->full_name}}}});
}

// Lists or adds the user's keys. A form that cannot be read is a 400; a readable form with an
// unacceptable key is a 422 with messages by field.
DevResponse DevApiRoutes::public_keys(const DevRequest &request, qint64 user_id)
{
    if (request.method == QLatin1String("GET")) {
        QJsonArray list;
        for (const DevPublicKey &k : m_service.store().keys_of(user_id))
            list.append(key_json(k));
        return DevResponse::json(200, {{"public_keys", list}});
    }
    if (request.method != QLatin1String("POST"))
        return method_not_allowed({QStringLiteral("GET"), QStringLiteral("POST")});
    if (!request.form_error.isEmpty())
        return bad_form(request);
    // The brackets are part of the name, which is looked up as one literal string.
    const QString field = QStringLiteral("public_key[key]");
    if (!request.has_field(field))
        return DevResponse::json(422,
                                 {{"errors", QJsonObject{{"key", QJsonArray{"can't be blank"}}}}});
    DevSshPublicKey key;
    if (!DevSshPublicKey::parse(request.field(field), &key))
        return DevResponse::json(
            422, {{"errors", QJsonObject{{"key", QJsonArray{"is not a valid SSH public key"}}}}});
    // Keys are compared by fingerprint and not by text, and only among this user's own, so this
    // check lets two users register the same key.
    const QString fingerprint = key.md5_fingerprint();
    for (const DevPublicKey &k : m_service.store().keys_of(user_id))
        if (k.md5_fingerprint == fingerprint)
            return DevResponse::json(
                422, {{"errors", QJsonObject{{"key", QJsonArray{"already exists"}}}}});
    // The comment in the key line becomes its name, and the line stored is the one rebuilt from
    // the parsed key, not the raw input.
    const DevPublicKey added =
        m_service.store().add_key(user_id, key.comment, key.line(), fingerprint);
    // Must follow add_key(): it rereads the user's keys from the store and writes them out for
    // each of their boxes.
    m_service.boxes().keys_changed(user_id);
    return DevResponse::json(201, {{"public_key", key_json(added)}});
}

// Signs a subscription to a private push channel. Token and scope are checked before the form, so
// a caller without them learns nothing about its fields.
DevResponse DevApiRoutes::pusher_auth(const DevRequest &request)
{
    if (request.method != QLatin1String("POST"))
        return method_not_allowed({QStringLiteral("POST")});
    QString scope;
    const qint64 user_id = m_service.store().token_user(request.bearer_token(), &scope);
    if (!user_id)
        return unauthorized_token();
    if (!has_scope(scope, QStringLiteral("push")))
        return insufficient_scope(QStringLiteral("push"));
    if (!request.form_error.isEmpty())
        return bad_form(request);
    // Anchored, so the whole id must fit: "123.456" passes, "123.456:x" does not. That keeps out
    // the colon, which the Pusher protocol uses as the separator in the signed text.
    static const QRegularExpression socket_re(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,20}\\.[0-9]{1,20}")));
    const QString socket_id = request.field(QStringLiteral("socket_id"));
    const QString channel = request.field(QStringLiteral("channel_name"));
    if (!socket_re.match(socket_id).hasMatch() || channel.isEmpty())
        return DevResponse::error(400, QStringLiteral("invalid_request"),
                                  QStringLiteral("socket_id and channel_name are required"));
    // User 7 can join "private-user-7" and no other channel. DevBoxController::publish() builds
    // the same name, so the two must change together.
    if (channel != QStringLiteral("private-user-%1").arg(user_id))
        return DevResponse::error(403, QStringLiteral("forbidden"),
                                  QStringLiteral("not your channel"));
    return DevResponse::json(200, {{"auth", m_service.push().auth_for(socket_id, channel)}});
}

// Stores one event or a batch. No access token is needed; the analytics token inside each event is
// only compared and noted.
DevResponse DevApiRoutes::track(const DevRequest &request)
{
    if (request.method != QLatin1String("POST"))
        return method_not_allowed({QStringLiteral("POST")});
    if (!request.form_error.isEmpty())
        return bad_form(request);
    const auto decoded = QByteArray::fromBase64Encoding(
        request.field(QStringLiteral("data")).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return DevResponse::error(400, QStringLiteral("invalid_data"),
                                  QStringLiteral("data must be Base64 of a JSON event"));
    // Text that is not JSON gives a null document, which is neither object nor array. It leaves
    // records empty and gets the same 400 as an empty array.
    const QJsonDocument doc = QJsonDocument::fromJson(decoded.decoded);
    QJsonArray records;
    if (doc.isObject())
        records.append(doc.object());
    else if (doc.isArray())
        records = doc.array();
    if (records.isEmpty())
        return DevResponse::error(400, QStringLiteral("invalid_data"),
                                  QStringLiteral("data must be Base64 of a JSON event"));
    // The whole batch is checked before anything is stored, so one bad record leaves no partial
    // batch behind.
    for (const auto &v : records)
        if (!v.isObject() || !v.toObject().value(QLatin1String("event")).isString())
            return DevResponse::error(400, QStringLiteral("invalid_data"),
                                      QStringLiteral("every record needs an \"event\" name"));
    // Taken once, so all records of a batch share the same time.
    const QString received = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    for (const auto &v : records) {
        // Bounded first and extended afterwards, so the fields added here survive the cut and
        // replace any that the client sent under the same names.
        QJsonObject event = bounded_event(v.toObject());
        // Read from the original record, since a shortened event no longer has "properties".
        const QJsonObject properties = v.toObject().value(QLatin1String("properties")).toObject();
        event.insert(QStringLiteral("ip"),
                     DevRequestLog::bounded(request.field(QStringLiteral("ip")), 256));
        event.insert(QStringLiteral("received_at"), received);
        // A wrong or missing token is recorded as false and the event is still kept; the client
        // gets the same "1" either way.
        event.insert(QStringLiteral("token_ok"),
                     properties.value(QLatin1String("token")).toString() ==
                         m_service.store().analytics_token());
        m_service.analytics_events().append(event);
    }
    DevResponse r;
    r.body = "1";
    return r;
}
