#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <chrono>
#include <optional>

// quarloctl's side of the command-line control (QRLControl.h): one typed call per method of the
// running app's control interface. A call that fails says why in failure() and error().
class QRLControlClient
{
public:
    enum class Failure {
        None,
        NotRunning,  // no Quarlo owns the service on this session bus
        NotSignedIn, // the app runs but nobody is signed in
        UnknownBox,
        NotPossible, // not in the box's state (or not with the app's settings)
        Failed,      // the service refused, did not answer, or anything else
    };

    explicit QRLControlClient(const QDBusConnection &bus = QDBusConnection::sessionBus(),
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::optional<QJsonObject> status();
    bool start(const QString &box);
    bool stop(const QString &box);
    bool restart(const QString &box);
    bool sync(const QString &box);
    // Asks for a run and waits (without a time limit) until it has ended: "synced", or
    // "failed" / "waiting" with the message or reason.
    struct RunEnd
    {
        QString outcome;
        QString message;
    };
    std::optional<RunEnd> sync_and_wait(const QString &box);
    // Answers a box whose deletions wait (QRLControl::ANSWER_DELETE, ANSWER_RESTORE).
    bool answer_sync(const QString &box, const QString &answer);
    // What the box's sync runs deleted or overwrote and keep (QRLControl.h's Kept).
    std::optional<QJsonObject> kept(const QString &box);
    // Puts the newest kept version of each path back: the paths given back and "<path>: <why>"
    // for the others.
    struct PutBack
    {
        QStringList restored;
        QStringList failed;
    };
    std::optional<PutBack> put_back(const QString &box, const QStringList &paths);
    std::optional<QStringList> ssh_arguments(const QString &box);
    // How an editor reaches the box: {"name", "alias", "login", "ssh", "editor"}.
    std::optional<QJsonObject> editor_target(const QString &box);
    bool add_forward(const QString &box, uint port);
    bool remove_forward(const QString &box, uint port);
    // The box's forwards, typed and detected (QRLControl.h's Ports).
    std::optional<QJsonObject> ports(const QString &box);

    Failure failure() const { return m_failure; }
    QString error() const { return m_error; }

private:
    // The reply's first argument as a JSON object, or none after setting failure() and error().
    std::optional<QJsonObject> json_reply(const QString &method, const QVariantList &arguments,
                                          std::optional<std::chrono::milliseconds> timeout = {});
    // The reply, or none after setting failure() and error().
    std::optional<QDBusMessage> call(const QString &method, const QVariantList &arguments,
                                     std::optional<std::chrono::milliseconds> timeout = {});

    QDBusConnection m_bus;
    std::chrono::milliseconds m_timeout;
    Failure m_failure = Failure::None;
    QString m_error;
};
