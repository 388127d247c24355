/*
 * Sends requests to the running app over D-Bus and blocks until each is answered. Every request
 * goes through call(), either directly or by way of json_reply(), which also parses the answer as
 * a JSON object. A request that fails gives false or an empty optional and leaves the reason in
 * m_failure and a text for the user in m_error. Both are reset when the next request starts, so
 * they have to be read before it.
 */
#include "QRLControlClient.h"

#include "QRLControl.h"

#include <QJsonDocument>
#include <chrono>
#include <climits>

// Nothing is sent or tested here: call() checks the connection each time. `timeout` applies to the
// requests that bring none of their own.
QRLControlClient::QRLControlClient(const QDBusConnection &bus, std::chrono::milliseconds timeout)
    : m_bus(bus), m_timeout(timeout)
{}

std::optional<QDBusMessage> QRLControlClient::call(const QString &method,
                                                   const QVariantList &arguments,
                                                   std::optional<std::chrono::milliseconds> timeout)
{
    // Cleared first, so that after a success no reason from an earlier request is left behind.
    m_failure = Failure::None;
    m_error.clear();
    if (!m_bus.isConnected()) {
        m_failure = Failure::NotRunning;
        m_error = QStringLiteral("Quarlo is not running (no session bus).");
        return std::nullopt;
    }
    QDBusMessage request = QDBusMessage::createMethodCall(QRLAppBus::SERVICE, QRLAppBus::PATH,
                                                          QRLControl::INTERFACE, method);
    request.setArguments(arguments);
    // QDBus::Block waits without running an event loop, so the calling thread handles no events
    // meanwhile. The milliseconds are narrowed to int: a timeout must not exceed INT_MAX.
    const QDBusMessage reply =
        m_bus.call(request, QDBus::Block, int(timeout.value_or(m_timeout).count()));
    if (reply.type() == QDBusMessage::ReplyMessage)
        return reply;

    const QString name = reply.errorName();
    // The text sent with the error is the default; the branches below replace it only where the
    // bus's own wording would not help the user.
    m_error = reply.errorMessage();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        m_failure = Failure::NotRunning;
        m_error = QStringLiteral("Quarlo is not running.");
    } else if (name == QRLControl::ERROR_NOT_SIGNED_IN) {
        m_failure = Failure::NotSignedIn;
    } else if (name == QRLControl::ERROR_UNKNOWN_BOX) {
        m_failure = Failure::UnknownBox;
    } else if (name == QRLControl::ERROR_NOT_POSSIBLE) {
        m_failure = Failure::NotPossible;
    } else {
        // Errors raised by the bus get a text of their own, other errors keep theirs, and one
        // without a text shows its error name. After a timeout the request may still be carried
        // out, since only the waiting has ended.
        m_failure = Failure::Failed;
        if (name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
            name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
            name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject"))
            m_error = QStringLiteral("The running Quarlo cannot be controlled from the command "
                                     "line (an older version?).");
        else if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                 name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
            m_error = QStringLiteral("Quarlo did not answer in time.");
        else if (m_error.isEmpty())
            m_error = name;
    }
    return std::nullopt;
}

std::optional<QJsonObject>
QRLControlClient::json_reply(const QString &method, const QVariantList &arguments,
                             std::optional<std::chrono::milliseconds> timeout)
{
    const std::optional<QDBusMessage> reply = call(method, arguments, timeout);
    if (!reply)
        return std::nullopt;
    // value(0) of a reply without arguments is an invalid QVariant, which becomes an empty string
    // and then a null document, so it fails the same check as malformed JSON. "{}" passes as an
    // empty object, "[]" does not.
    const QJsonDocument document =
        QJsonDocument::fromJson(reply->arguments().value(0).toString().toUtf8());
    if (!document.isObject()) {
        // call() succeeded and left Failure::None, so the reason has to be set here.
        m_failure = Failure::Failed;
        m_error = QStringLiteral("Quarlo sent an answer that is not a JSON object.");
        return std::nullopt;
    }
    return document.object();
}

std::optional<QJsonObject> QRLControlClient::status()
{
    return json_reply(QStringLiteral("Status"), {});
}

std::optional<QJsonObject> QRLControlClient::editor_target(const QString &box)
{
    return json_reply(QStringLiteral("EditorTarget"), {box});
}

std::optional<QJsonObject> QRLControlClient::ports(const QString &box)
{
    return json_reply(QStringLiteral("Ports"), {box});
}

// True means that the app answered without an error; the content of the reply is not looked at.
// The other methods returning bool work the same way.
bool QRLControlClient::start(const QString &box)
{
    return call(QStringLiteral("Start"), {box}).has_value();
}

bool QRLControlClient::stop(const QString &box)
{
    return call(QStringLiteral("Stop"), {box}).has_value();
}

bool QRLControlClient::restart(const QString &box)
{
    return call(QStringLiteral("Restart"), {box}).has_value();
}

bool QRLControlClient::sync(const QString &box)
{
    return call(QStringLiteral("Sync"), {box}).has_value();
}

std::optional<QRLControlClient::RunEnd> QRLControlClient::sync_and_wait(const QString &box)
{
    // A run takes as long as the files take; the bus's longest wait stands for none.
    const std::optional<QDBusMessage> reply =
        call(QStringLiteral("SyncAndWait"), {box}, std::chrono::milliseconds(INT_MAX));
    if (!reply)
        return std::nullopt;
    const QList<QVariant> arguments = reply->arguments();
    // The count is checked before at(), which must not be given an index out of range.
    if (arguments.size() != 2) {
        m_failure = Failure::Failed;
        m_error = QStringLiteral("Quarlo sent no outcome of the run.");
        return std::nullopt;
    }
    return RunEnd{arguments.at(0).toString(), arguments.at(1).toString()};
}

bool QRLControlClient::answer_sync(const QString &box, const QString &answer)
{
    return call(QStringLiteral("AnswerSync"), {box, answer}).has_value();
}

// Waiting two minutes leaves room for the app's own answer after it gives up on ssh at one minute.
std::optional<QJsonObject> QRLControlClient::kept(const QString &box)
{
    // The box's side is read over ssh (given up after a minute).
    return json_reply(QStringLiteral("Kept"), {box}, std::chrono::minutes(2));
}

std::optional<QRLControlClient::PutBack> QRLControlClient::put_back(const QString &box,
                                                                    const QStringList &paths)
{
    // Files put back in the box go over ssh: longer than a plain call.
    const std::optional<QDBusMessage> reply =
        call(QStringLiteral("PutBack"), {box, paths}, std::chrono::minutes(5));
    if (!reply)
        return std::nullopt;
    const QList<QVariant> arguments = reply->arguments();
    if (arguments.size() != 2) {
        m_failure = Failure::Failed;
        m_error = QStringLiteral("Quarlo sent no outcome of the put back.");
        return std::nullopt;
    }
    return PutBack{arguments.at(0).toStringList(), arguments.at(1).toStringList()};
}

std::optional<QStringList> QRLControlClient::ssh_arguments(const QString &box)
{
    const std::optional<QDBusMessage> reply = call(QStringLiteral("SSHArguments"), {box});
    if (!reply)
        return std::nullopt;
    const QStringList arguments = reply->arguments().value(0).toStringList();
    // A missing argument and an empty list both end here, so a caller that gets a value has at
    // least one argument.
    if (arguments.isEmpty()) {
        m_failure = Failure::Failed;
        m_error = QStringLiteral("Quarlo sent no ssh arguments.");
        return std::nullopt;
    }
    return arguments;
}

// `port` stays a uint because QtDBus derives the D-Bus type from it: an int would be sent with a
// different signature.
bool QRLControlClient::add_forward(const QString &box, uint port)
{
    return call(QStringLiteral("AddForward"), {box, port}).has_value();
}

bool QRLControlClient::remove_forward(const QString &box, uint port)
{
    return call(QStringLiteral("RemoveForward"), {box, port}).has_value();
}
