/*
 * Runs the service executable as a child process and drives it over HTTP. start() builds the
 * argument list around a fresh temporary directory and passes on to launch(), which reads the
 * ports and the admin token from the ready line on standard output. host(), push_host() and
 * admin() are built from those values, so they mean something only after a successful start. The
 * restart functions reuse the stored arguments and directory. The HTTP helpers all end in
 * request(), which blocks in a local event loop, and the admin wrappers reduce its reply to a
 * bool, a count or JSON.
 */
#include "QRLDevService.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace {
constexpr std::chrono::milliseconds READY_TIMEOUT = std::chrono::seconds(20);
constexpr std::chrono::milliseconds REQUEST_TIMEOUT = std::chrono::seconds(15);
constexpr std::chrono::milliseconds STOP_TIMEOUT = std::chrono::seconds(10);
} // namespace

// HTTP header names do not depend on case, so the lookup does not either. The first match wins
// when a header is repeated, and a missing header gives a null array.
QByteArray QRLDevService::Reply::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

QRLDevService::QRLDevService() : network_(std::make_unique<QNetworkAccessManager>()) {}

QRLDevService::~QRLDevService()
{
    stop();
}

QString QRLDevService::executable()
{
    // With the variable set, the service is looked up in that build tree; otherwise it must lie
    // beside the test binary, which needs an existing QCoreApplication.
    const QByteArray build_dir = qgetenv("QUARLO_BUILD_DIR");
    if (!build_dir.isEmpty())
        return QDir(QString::fromLocal8Bit(build_dir))
            .filePath(QStringLiteral("bin/quarlo-devservice"));
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("quarlo-devservice"));
}

// Names and values are percent-encoded before they are joined, so '&' and '=' inside them cannot
// be taken for separators: user "a b" and name "x&y" give "user=a%20b&name=x%26y".
QByteArray QRLDevService::form_encode(const Form &form)
{
    QByteArray out;
    for (const auto &f : form) {
        if (!out.isEmpty())
            out += '&';
        out += f.first.toUtf8().toPercentEncoding() + '=' + f.second.toUtf8().toPercentEncoding();
    }
    return out;
}

bool QRLDevService::start(const QJsonObject &seed, const QStringList &extra_args)
{
    // The old service must have ended before dir_ is replaced, because that deletes the directory
    // it works in.
    stop();
    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid()) {
        error_ = QStringLiteral("cannot create a temporary directory");
        return false;
    }
    // Port 0 asks the system for a free port; the real numbers come back in the ready line. Each
    // port value must directly follow its flag, as restart_on_same_ports() replaces the element
    // after it.
    args_ = {QStringLiteral("--listen"),
             QStringLiteral("127.0.0.1"),
             QStringLiteral("--http-port"),
             QStringLiteral("0"),
             QStringLiteral("--push-port"),
             QStringLiteral("0"),
             QStringLiteral("--data-dir"),
             dir_->filePath(QStringLiteral("data")),
             QStringLiteral("--box-start-delay-ms"),
             QString::number(box_start_delay.count())};
    // An empty seed passes no --seed at all. The file is closed at the end of this block, so its
    // content is flushed before launch() starts the reader.
    if (!seed.isEmpty()) {
        QFile file(dir_->filePath(QStringLiteral("seed.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(seed).toJson()) < 0) {
            error_ = QStringLiteral("cannot write the seed file");
            return false;
        }
        args_ << QStringLiteral("--seed") << file.fileName();
    }
    args_ << extra_args;
    return launch();
}

// Starts the program with args_ as they stand and returns true only once the ready line has been
// parsed. Callers stop() first, since assigning process_ would destroy a QProcess that is still
// running.
bool QRLDevService::launch()
{
    const QString program = executable();
    if (!QFileInfo(program).isExecutable()) {
        error_ = QStringLiteral("%1 is missing: build the quarlo-devservice target").arg(program);
        return false;
    }
    process_ = std::make_unique<QProcess>();
    stderr_.clear();
    // Collects standard error as it arrives. With the process as context object, the connection
    // ends together with it.
    QObject::connect(process_.get(), &QProcess::readyReadStandardError, process_.get(),
                     [this] { stderr_ += process_->readAllStandardError(); });
#ifdef Q_OS_LINUX
    // A test killed by its timeout must not leave the service (and its boxes) running.
    process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
    process_->start(program, args_);
    // Nothing is running after a failed start, so the process object is dropped here without going
    // through stop().
    if (!process_->waitForStarted(int(READY_TIMEOUT.count()))) {
        error_ = QStringLiteral("cannot start %1: %2").arg(program, process_->errorString());
        process_.reset();
        return false;
    }
    static const QRegularExpression ready(
        QStringLiteral("^quarlo-devservice ready http=([^ ]+):(\\d+) push=([^ ]+):(\\d+) "
                       "admin-token=(\\S+)(?: boxes=(own|shared)-network)?$"));
    QByteArray out;
    QDeadlineTimer deadline(READY_TIMEOUT);
    while (!deadline.hasExpired()) {
        // A complete line already buffered is taken without waiting. qMax keeps the wait at 1 ms
        // or more when the deadline passes between the loop's check and this call.
        if (process_->canReadLine() ||
            process_->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            // One read may bring several lines; those that do not match are skipped, and a partial
            // line stays buffered until its newline arrives.
            while (process_->canReadLine()) {
                const QString line = QString::fromUtf8(process_->readLine()).trimmed();
                const auto m = ready.match(line);
                if (m.hasMatch()) {
                    http_port_ = quint16(m.captured(2).toUInt());
                    push_port_ = quint16(m.captured(4).toUInt());
                    admin_token_ = m.captured(5);
                    own_network_ = m.captured(6) == QLatin1String("own");
                    return true;
                }
            }
        }
        // A service that has exited cannot become ready any more, so leave now instead of using up
        // the 20 s.
        if (process_->state() == QProcess::NotRunning)
            break;
    }
    stderr_ += process_->readAllStandardError();
    // The message is put together before stop(), so what the service prints while shutting down
    // reaches output() but not error().
    error_ = QStringLiteral("quarlo-devservice did not get ready: %1")
                 .arg(QString::fromLocal8Bit(stderr_));
    stop();
    return false;
}

// Does nothing without a process, so repeated calls keep the exit code of the last real stop.
// Directory, arguments and ports are kept too, because the restart functions need them.
void QRLDevService::stop()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        // A service that does not react to terminate() within 10 s is killed, so this call can
        // block for up to 20 s.
        if (!process_->waitForFinished(int(STOP_TIMEOUT.count()))) {
            process_->kill();
            process_->waitForFinished(int(STOP_TIMEOUT.count()));
        }
    }
    stderr_ += process_->readAllStandardError();
    // The last output and the exit status must be read before the process object goes. An end by
    // signal, including the kill() above, is no NormalExit and gives -1.
    exit_code_ = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    process_.reset();
}

// args_ still hold port 0, so the new process gets free ports, while the unchanged --data-dir
// keeps the data.
bool QRLDevService::restart()
{
    if (!dir_)
        return false;
    stop();
    return launch();
}

bool QRLDevService::restart_on_same_ports()
{
    // The ports are 0 until a launch has succeeded once, and then there is nothing to return to.
    if (!dir_ || !http_port_ || !push_port_)
        return false;
    // The old process has to release its ports before the new one can listen on them.
    stop();
    const QStringList saved = args_;
    // indexOf() finds the first occurrence, which is the one start() wrote, as the extra arguments
    // come later. With http_port_ 8080, "--http-port 0" becomes "--http-port 8080".
    const int http = int(args_.indexOf(QStringLiteral("--http-port")));
    const int push = int(args_.indexOf(QStringLiteral("--push-port")));
    args_[http + 1] = QString::number(http_port_);
    args_[push + 1] = QString::number(push_port_);
    const bool started = launch();
    args_ = saved; // a later restart() picks free ports again
    return started;
}

bool QRLDevService::is_running() const
{
    return process_ && process_->state() == QProcess::Running;
}

// Fetches bytes not yet collected, hence not const. The text outlives stop() and is cleared by the
// next launch().
QString QRLDevService::output()
{
    if (process_)
        stderr_ += process_->readAllStandardError();
    return QString::fromLocal8Bit(stderr_);
}

qint64 QRLDevService::pid() const
{
    return process_ ? process_->processId() : 0;
}

QString QRLDevService::host() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(http_port_);
}

// host() ends without a slash, so the path has to begin with one.
QUrl QRLDevService::url(const QString &path) const
{
    return QUrl(host() + path);
}

QString QRLDevService::push_host() const
{
    return QStringLiteral("ws://127.0.0.1:%1").arg(push_port_);
}

QString QRLDevService::data_dir() const
{
    return dir_ ? dir_->filePath(QStringLiteral("data")) : QString();
}

// Waits in a nested event loop, so timers and slots of the test can run meanwhile. The form is
// ignored for GET; a query belongs in the path, as in request_log().
QRLDevService::Reply QRLDevService::request(const QByteArray &method, const QString &path,
                                            const Form &form, const Headers &headers)
{
    QNetworkRequest req(url(path));
    // A redirect is returned as it is, so a test can check its status and Location header.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    // Each request stands alone: cookies only when a test sends them itself.
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto &h : headers)
        req.setRawHeader(h.first, h.second);
    QByteArray body;
    if (method != "GET") {
        body = form_encode(form);
        // A content type given by the caller is kept, though the body is form-encoded in either
        // case.
        if (!req.hasRawHeader("Content-Type"))
            req.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArray("application/x-www-form-urlencoded"));
    }
    QNetworkReply *reply = network_->sendCustomRequest(req, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's context object, so a timeout left over after an early answer never
    // fires.
    QTimer::singleShot(REQUEST_TIMEOUT, &loop, &QEventLoop::quit);
    // A reply that has already finished would not signal again, and the loop would then run until
    // the timeout.
    if (!reply->isFinished())
        loop.exec();
    Reply out;
    if (!reply->isFinished()) {
        reply->abort();
        out.error = QStringLiteral("no answer within %1 ms").arg(REQUEST_TIMEOUT.count());
    }
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    out.headers = reply->rawHeaderPairs();
    out.json = QJsonDocument::fromJson(out.body).object();
    // Only a reply without an HTTP status counts as a transport error: a 500 keeps error empty.
    // The timeout text set above is not overwritten by the one from abort().
    if (out.error.isEmpty() && out.status == 0)
        out.error = reply->errorString();
    reply->deleteLater();
    return out;
}

QString QRLDevService::access_token(const QString &username, const QString &password)
{
    // HTTP basic authentication carries the client's id and secret joined by a colon in base64;
    // the user's own credentials travel in the form.
    const QByteArray basic = (client_id + QLatin1Char(':') + client_secret).toUtf8().toBase64();
    const Reply r = request("POST", QStringLiteral("/oauth/token"),
                            {{"grant_type", "password"},
                             {"username", username},
                             {"password", password},
                             {"scope", scope}},
                            {{"Authorization", "Basic " + basic}, {"Accept", "application/json"}});
    return r.status == 200 ? r.json.value(QLatin1String("access_token")).toString() : QString();
}

QRLDevService::Reply QRLDevService::api(const QByteArray &method, const QString &path,
                                        const QString &token, const Form &form)
{
    return request(method, QStringLiteral("/api/v0") + path, form,
                   {{"Authorization", "Bearer " + token.toUtf8()}, {"Accept", "application/json"}});
}

// The token is read at each call, so admin requests keep working after a restart has changed it.
QRLDevService::Reply QRLDevService::admin(const QByteArray &method, const QString &path,
                                          const Form &form)
{
    return request(method, QStringLiteral("/admin") + path, form,
                   {{"Authorization", "Bearer " + admin_token_.toUtf8()}});
}

QJsonObject QRLDevService::create_box(const QString &username, const QString &name,
                                      const QString &state, qint64 id)
{
    Form form{{"user", username}, {"name", name}, {"state", state}};
    // An id of 0 or less is left out of the form.
    if (id > 0)
        form.append({QStringLiteral("id"), QString::number(id)});
    const Reply r = admin("POST", QStringLiteral("/boxes"), form);
    return r.status == 201 ? r.json.value(QLatin1String("box")).toObject() : QJsonObject();
}

bool QRLDevService::delete_box(qint64 id)
{
    return admin("DELETE", QStringLiteral("/boxes/%1").arg(id)).status == 200;
}

bool QRLDevService::set_box_state(qint64 id, const QString &state)
{
    return admin("PUT", QStringLiteral("/boxes/%1/state").arg(id), {{"state", state}}).status ==
           200;
}

bool QRLDevService::crash_box(qint64 id)
{
    return admin("POST", QStringLiteral("/boxes/%1/crash").arg(id)).status == 200;
}

// A failed request gives an empty array, just like a service without boxes.
QJsonArray QRLDevService::boxes()
{
    return admin("GET", QStringLiteral("/boxes")).json.value(QLatin1String("boxes")).toArray();
}

QJsonObject QRLDevService::box(qint64 id)
{
    return admin("GET", QStringLiteral("/boxes/%1").arg(id))
        .json.value(QLatin1String("box"))
        .toObject();
}

bool QRLDevService::fail_next_requests(int count, int status, const QString &path_prefix,
                                       const QByteArray &body, int repeat)
{
    Form form{{"count", QString::number(count)},
              {"status", QString::number(status)},
              {"path", path_prefix}};
    // Tests isNull(), not isEmpty(): QByteArray() omits the field, while "" sends "body=" and so
    // asks for an empty body.
    if (!body.isNull())
        form.append({QStringLiteral("body"), QString::fromUtf8(body)});
    if (repeat != 1)
        form.append({QStringLiteral("repeat"), QString::number(repeat)});
    return admin("POST", QStringLiteral("/fail"), form).status == 200;
}

// -1 tells a failed request apart from 0 revoked tokens.
int QRLDevService::revoke_tokens(const QString &username)
{
    const Reply r = admin("POST", QStringLiteral("/users/%1/revoke_tokens").arg(username));
    return r.status == 200 ? r.json.value(QLatin1String("revoked")).toInt() : -1;
}

bool QRLDevService::drop_push_connections()
{
    return admin("POST", QStringLiteral("/push/drop")).status == 200;
}

int QRLDevService::send_push_frame(const QByteArray &frame, bool binary)
{
    const Reply r = admin("POST", QStringLiteral("/push/frame"),
                          {{QStringLiteral("frame"), QString::fromUtf8(frame)},
                           {QStringLiteral("binary"), binary ? QStringLiteral("1") : QString()}});
    return r.status == 200 ? r.json.value(QLatin1String("sent")).toInt() : -1;
}

bool QRLDevService::set_push_ignores_pings(bool on)
{
    return admin("POST", QStringLiteral("/push/ignore_pings"),
                 {{QStringLiteral("on"), on ? QStringLiteral("1") : QStringLiteral("0")}})
               .status == 200;
}

QJsonArray QRLDevService::analytics_events()
{
    return admin("GET", QStringLiteral("/analytics")).json.value(QLatin1String("events")).toArray();
}

bool QRLDevService::clear_analytics_events()
{
    return admin("DELETE", QStringLiteral("/analytics")).status == 200;
}

QJsonArray QRLDevService::request_log(qint64 after)
{
    // The number goes into the query because request() drops the form of a GET: after = 5 asks for
    // "/admin/requests?after=5".
    return admin("GET", QStringLiteral("/requests?after=%1").arg(after))
        .json.value(QLatin1String("requests"))
        .toArray();
}

bool QRLDevService::clear_request_log()
{
    return admin("DELETE", QStringLiteral("/requests")).status == 200;
}
