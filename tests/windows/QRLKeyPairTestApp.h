#pragma once

// For the key pair window and SSH Keys pane tests: a signed-in app against the dev service with
// a real key pair object, a fresh HOME per test, key files made by ssh-keygen, the sheets among
// the top-level widgets, and a record of the flows' flags as observers see them.

#include "QRLApiTestFixture.h"
#include "QRLMixPanel.h"
#include "QRLOAuth.h"
#include "QRLSSHKeyPair.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class QRLKeyPairTestApp : public QRLApiTestApp
{
public:
    QRLSSHKeyPair *ssh_key_pair() const override { return pair.get(); }
    std::unique_ptr<QRLSSHKeyPair> pair = std::make_unique<QRLSSHKeyPair>();
};

namespace QRLKeyPairTest {

// Starts the service, installs the app and signs in as demo (the token goes to the keyring).
// Analytics go to the service. Returns an error text, empty on success.
inline QString start(QRLDevService &service, std::unique_ptr<QRLKeyPairTestApp> &app)
{
    return QRLApiTest::start_signed_in(service, app);
}

// A new, empty HOME for one test (inside the run's private home); `name` (one path component)
// may hold characters that must survive into messages. None when it cannot be made: HOME is then
// left alone, never pointed at an empty path (which would mean "/").
inline std::unique_ptr<QTemporaryDir> use_new_home(const QString &name = QStringLiteral("home"))
{
    auto dir = std::make_unique<QTemporaryDir>(QRLTest::home() + QLatin1Char('/') + name +
                                               QStringLiteral("-XXXXXX"));
    if (!dir->isValid() || !dir->path().startsWith(QRLTest::home() + QLatin1Char('/')))
        return nullptr;
    qputenv("HOME", QFile::encodeName(dir->path()));
    return dir;
}

inline QString ssh(const QString &name)
{
    return QDir::homePath() + QStringLiteral("/.ssh/") + name;
}

inline int run(const QString &program, const QStringList &arguments, QByteArray *out = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return -1;
    if (out)
        *out = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Makes ~/.ssh/<name> (and .pub) with ssh-keygen; extra options such as -m PEM or -N.
inline bool keygen(const QString &name, const QStringList &options)
{
    QDir().mkpath(QDir::homePath() + QStringLiteral("/.ssh"));
    return run(QStringLiteral("ssh-keygen"),
               QStringList{QStringLiteral("-q"), QStringLiteral("-C"), QStringLiteral("test"),
                           QStringLiteral("-f"), ssh(name)} +
                   options) == 0;
}

// The MD5 fingerprint ssh-keygen gives a public key file ("aa:bb:...").
inline QString md5_of(const QString &public_key_path)
{
    QByteArray out;
    run(QStringLiteral("ssh-keygen"),
        {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("md5"), QStringLiteral("-f"),
         public_key_path},
        &out);
    const QString field = QString::fromLatin1(out).section(QLatin1Char(' '), 1, 1);
    return field.startsWith(QLatin1String("MD5:")) ? field.mid(4) : QString();
}

// The fingerprints the service lists for demo (GET /api/v0/public_keys).
inline QStringList registered_fingerprints(QRLDevService &service)
{
    QStringList found;
    const auto reply = service.api("GET", QStringLiteral("/public_keys"), service.access_token());
    for (const QJsonValue &key : reply.json[QStringLiteral("public_keys")].toArray())
        found << key[QStringLiteral("md5_fingerprint")].toString();
    return found;
}

// Registers a public key file with the service behind the app's back.
inline bool register_directly(QRLDevService &service, const QString &public_key_path)
{
    QFile file(public_key_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const auto reply =
        service.api("POST", QStringLiteral("/public_keys"), service.access_token(),
                    {{QStringLiteral("public_key[key]"), QString::fromUtf8(file.readAll())}});
    return reply.status == 201;
}

// The registration requests the service received since its log was cleared.
inline int registration_requests(QRLDevService &service)
{
    int count = 0;
    for (const QJsonValue &entry : QRLApiTest::requests_to(service, "/api/v0/public_keys"))
        count += entry[QStringLiteral("method")].toString() == QLatin1String("POST");
    return count;
}

// The visible message boxes with that object name ("errorSheet", "passphraseSheet").
inline QList<QMessageBox *> sheets(const QString &object_name)
{
    QList<QMessageBox *> found;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(widget);
            box && box->objectName() == object_name && box->isVisible())
            found << box;
    return found;
}

// Closes every message box a test left open.
inline void close_sheets()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(widget))
            widget->close();
}

inline QAbstractButton *button(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *b : box->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Whether an analytics event of that name reached the service. An absent event is judged after
// a later one: a marker sent now is waited for first.
inline bool analytics_event_sent(QRLDevService &service, const QString &name)
{
    const QString marker = QStringLiteral("Test Marker ") + QUuid::createUuid().toString();
    QRLMixPanel::track(marker);
    bool sent = false;
    const auto marker_arrived = [&] {
        bool marker_found = false;
        sent = false;
        for (const QJsonValue &event : service.analytics_events()) {
            marker_found |= event[QStringLiteral("event")].toString() == marker;
            sent |= event[QStringLiteral("event")].toString() == name;
        }
        return marker_found;
    };
    if (!QTest::qWaitFor(marker_arrived, 20000))
        qWarning("the analytics marker never arrived");
    return sent;
}

// Every change of the flows' flags, in order, as "generating=1", "registering=0",
// "busy=1" (generating_or_registering), from whichever thread made it.
class FlagRecorder : public QRLObserver
{
public:
    explicit FlagRecorder(QObject *flows)
    {
        for (const QString &name : {QStringLiteral("generating"), QStringLiteral("registering"),
                                    QStringLiteral("generating_or_registering")}) {
            const QString label =
                name == QLatin1String("generating_or_registering") ? QStringLiteral("busy") : name;
            observe(flows, name, [this, label](const QVariant &value, const QRLChange &) {
                QMutexLocker locker(&mutex);
                events << label + QLatin1Char('=') + QString::number(value.toBool());
            });
        }
    }
    QStringList all() const
    {
        QMutexLocker locker(&mutex);
        return events;
    }
    // Only the changes of one flag ("generating", "registering", "busy").
    QStringList of(const QString &label) const
    {
        QStringList found;
        for (const QString &event : all())
            if (event.startsWith(label + QLatin1Char('=')))
                found << event;
        return found;
    }
    void clear()
    {
        QMutexLocker locker(&mutex);
        events.clear();
    }

private:
    mutable QMutex mutex;
    QStringList events;
};

} // namespace QRLKeyPairTest
