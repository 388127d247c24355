/*
 * Serves a handful of browser pages, each built as a complete HTML string, and leaves other paths
 * to the caller by returning no response. Signing in links two of them: a one-time token from the
 * query is exchanged in the store for a session, the session travels back in a cookie, and the app
 * page later reads that cookie to find the user and their boxes. The class keeps no sign-in state
 * itself; tokens, sessions and boxes all live in the service's store.
 */
#include "DevWebPages.h"

#include "DevService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QUrl>

namespace {

// Escapes the title but inserts the body as raw HTML, so callers must escape any user text they
// put in it.
QString page(const QString &title, const QString &body)
{
    return QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                          "<title>%1 - Quarlo</title>\n<style>body{font-family:sans-serif;"
                          "max-width:40em;margin:3em auto;line-height:1.5}</style>\n</head>\n"
                          "<body>\n<h1>%1</h1>\n%2\n</body>\n</html>\n")
        .arg(title.toHtmlEscaped(), body);
}

} // namespace

// Guards the redirect after sign-in. "/app#/boxes/7/ide" passes; an empty path fails at the first
// test because it has no leading slash.
bool DevWebPages::is_local_path(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//")))
        return false;
    // Browsers treat a backslash like a slash, so "/\host" would act as "//host". They also strip
    // tabs and newlines from URLs, which could turn "/<tab>/host" into the same thing.
    for (const QChar c : path)
        if (c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

std::optional<DevResponse> DevWebPages::handle(const DevRequest &request)
{
    const QString &path = request.path;
    static const QStringList pages = {"/", "/users/password/new", "/users/sign_in_with_token",
                                      "/app", "/mac_app"};
    // The path is tested before the method, so an unknown path yields nullopt whatever its method,
    // while a POST to "/app" gets the 405 below. A path added to the list also needs its own
    // branch, or it falls through to app().
    if (!pages.contains(path))
        return std::nullopt;
    if (request.method != QLatin1String("GET") && request.method != QLatin1String("HEAD")) {
        DevResponse r = DevResponse::error(405, QStringLiteral("method_not_allowed"));
        r.headers.emplaceBack("Allow", "GET, HEAD");
        return r;
    }
    if (path == QLatin1String("/"))
        return DevResponse::html(
            200, page(QStringLiteral("Sign up for Quarlo"),
                      QStringLiteral("<p>Development machines in the cloud, ready in seconds.</p>"
                                     "<p>This is the local development service: accounts are "
                                     "created from its seed file.</p>")));
    if (path == QLatin1String("/users/password/new"))
        return DevResponse::html(
            200, page(QStringLiteral("Forgot your password?"),
                      QStringLiteral("<form><label>E-mail <input type=\"email\" name=\"email\">"
                                     "</label> <button type=\"submit\" disabled>Send reset "
                                     "instructions</button></form><p>The local development "
                                     "service sends no e-mail.</p>")));
    if (path == QLatin1String("/users/sign_in_with_token"))
        return sign_in_with_token(request);
    if (path == QLatin1String("/mac_app"))
        return DevResponse::html(200, page(QStringLiteral("Quarlo"), QString()));
    return app(request);
}

DevResponse DevWebPages::sign_in_with_token(const DevRequest &request)
{
    // The query is form-encoded ("+" for a space), like the link the app builds.
    QList<QPair<QString, QString>> fields;
    QString form_error;
    DevRequest::parse_form(request.query.query(QUrl::FullyEncoded).toLatin1(), &fields,
                           &form_error);
    QString token, target;
    for (const auto &f : fields) {
        // The first non-empty value of each field wins; later duplicates are ignored.
        if (f.first == QLatin1String("sign_in_token") && token.isEmpty())
            token = f.second;
        else if (f.first == QLatin1String("redirect_to") && target.isEmpty())
            target = f.second;
    }
    // This uses the token up before the target is looked at, so a rejected target still signs the
    // user in and merely lands on "/".
    const qint64 user_id = token.isEmpty() ? 0 : m_service.store().consume_sign_in_token(token);
    if (!user_id)
        return DevResponse::html(401, page(QStringLiteral("Sign-in link expired"),
                                           QStringLiteral("<p>This sign-in link is invalid, was "
                                                          "used already or has expired.</p>")));
    if (!is_local_path(target))
        target = QStringLiteral("/");
    // The listed characters stay as they are, above all "#", so a fragment such as "#/boxes/7/ide"
    // survives the redirect. Others, such as spaces and non-ASCII letters, are percent-encoded.
    DevResponse r = DevResponse::redirect(QUrl::toPercentEncoding(target, "/#?&=:;,+-._~@!$'()*"));
    // With no expiry date set, the browser keeps this cookie only for its own session.
    QNetworkCookie cookie(session_cookie, m_service.store().create_session(user_id).toLatin1());
    cookie.setPath(QStringLiteral("/"));
    cookie.setHttpOnly(true);
    cookie.setSameSitePolicy(QNetworkCookie::SameSite::Lax);
    r.headers.emplaceBack("Set-Cookie", cookie.toRawForm());
    return r;
}

qint64 DevWebPages::session_user(const DevRequest &request) const
{
    const QByteArray header = request.header("Cookie");
    for (const QByteArray &part : header.split(';')) {
        const QByteArray item = part.trimmed();
        // Including "=" in the prefix keeps a cookie named "quarlo_session2" from matching.
        if (item.startsWith(session_cookie + '='))
            return m_service.store().session_user(
                QString::fromLatin1(item.mid(session_cookie.size() + 1)));
    }
    return 0;
}

DevResponse DevWebPages::app(const DevRequest &request)
{
    const qint64 user_id = session_user(request);
    // A session whose user is not found gives null here and is shown as not signed in.
    const DevUser *user = user_id ? m_service.store().user(user_id) : nullptr;
    QJsonObject names;
    if (user)
        for (const DevBox &box : m_service.store().boxes_of(user->id))
            names.insert(QString::number(box.id), box.name);
    // JSON inside a script element: "<" escaped so no text can close the element.
    const QString names_json =
        QString::fromUtf8(QJsonDocument(names).toJson(QJsonDocument::Compact))
            .replace(QLatin1Char('<'), QLatin1String("\\u003c"));
    const QString who = user ? QStringLiteral("Signed in as <strong>%1</strong>.")
                                   .arg(user->username.toHtmlEscaped())
                             : QStringLiteral("Not signed in.");
    // Browsers do not send the fragment to the server, so the script picks the box. With names
    // {"7":"web"}, "#/boxes/7/ide" shows "Web IDE of box 7 (web)"; an id not in names shows only
    // its number. Both arguments go in with one arg() call, so a box name containing "%1" is not
    // substituted again.
    const QString body =
        QStringLiteral("<p id=\"who\">%1</p>\n<p id=\"box\">No box selected.</p>\n"
                       "<script>\nconst names = %2;\nfunction show() {\n"
                       "  const m = /^#\\/boxes\\/(\\d+)\\/ide$/.exec(location.hash);\n"
                       "  const el = document.getElementById('box');\n"
                       "  if (!m) { el.textContent = 'No box selected.'; return; }\n"
                       "  el.textContent = 'Web IDE of box ' + m[1] +\n"
                       "    (names[m[1]] ? ' (' + names[m[1]] + ')' : '');\n"
                       "}\nwindow.addEventListener('hashchange', show);\nshow();\n</script>")
            .arg(who, names_json);
    return DevResponse::html(200, page(QStringLiteral("Web IDE"), body));
}
