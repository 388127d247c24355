#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>

class QRLAppInterface;
class QRLBox;
class QRLBoxFileSync;
class QRLBoxSSHTunnels;
class QRLFileSyncTask;

// The running app's side of the command-line control (QRLControl.h): a second interface on the
// object of the app's bus service (QRLAppBusService), answering quarloctl with the signed-in
// session's boxes and acting on them through their typed services.
// Every method checks what the menu would allow (a stopped box cannot be restarted, a box
// without an address cannot be reached) and answers with a D-Bus error that names the reason.
// Main thread. Each method gets the call's message to answer it with an error or later.
class QRLControlAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.quarlo.Quarlo.Control")

public:
    // `bus_object` is the object registered at the app's path with its adaptors exported.
    QRLControlAdaptor(QRLAppInterface *app, QObject *bus_object);

    // The status as Status() sends it.
    QJsonObject status() const;

public Q_SLOTS:
    // The slots' names are the methods of the bus interface that quarloctl calls: they keep the
    // bus's naming.
    // NOLINTBEGIN(readability-identifier-naming)
    QString Status();
    void Start(const QString &box, const QDBusMessage &call);
    void Stop(const QString &box, const QDBusMessage &call);
    void Restart(const QString &box, const QDBusMessage &call);
    void Sync(const QString &box, const QDBusMessage &call);
    void SyncAndWait(const QString &box, const QDBusMessage &call);
    void AnswerSync(const QString &box, const QString &answer, const QDBusMessage &call);
    void Kept(const QString &box, const QDBusMessage &call);
    void PutBack(const QString &box, const QStringList &paths, const QDBusMessage &call);
    QStringList SSHArguments(const QString &box, const QDBusMessage &call);
    QString EditorTarget(const QString &box, const QDBusMessage &call);
    void AddForward(const QString &box, uint port, const QDBusMessage &call);
    void RemoveForward(const QString &box, uint port, const QDBusMessage &call);
    QString Ports(const QString &box, const QDBusMessage &call);
    // NOLINTEND(readability-identifier-naming)

private:
    enum class Action { Start, Stop, Restart };
    void box_action(const QString &name, Action action, const QDBusMessage &call);
    // The box the user named; none after an error reply (not signed in, unknown).
    std::shared_ptr<QRLBox> find_box(const QString &name, const QDBusMessage &call);
    // Answers the call with that error.
    static void fail(const QDBusMessage &call, const QString &error_name, const QString &message);
    // Box id -> alias in the SSH configuration.
    QHash<qlonglong, QString> aliases() const;
    // The tunnel configuration of a box, after an error reply when there is none.
    // Whether the box can be logged into, after an error reply when it cannot.
    static bool reachable(const QRLBox &box, const QDBusMessage &call);
    static QRLBoxSSHTunnels *tunnels_of(const QRLBox &box, const QDBusMessage &call);
    static bool valid_port(uint port, const QDBusMessage &call);
    // The file sync task of a box whose sync is on, after an error reply when there is none.
    static QRLFileSyncTask *sync_task_of(const QRLBox &box, const QDBusMessage &call);
    // The same for its configuration.
    static QRLBoxFileSync *sync_of(const QRLBox &box, const QDBusMessage &call);

    QRLAppInterface *m_app;
};
