#include "QRLBoxSSH.h"

#include "QRLApp.h"
#include "QRLPaths.h"
#include "QRLSSHKeyPair.h"
#include "QRLSettings.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <unistd.h>

namespace QRLBoxSSH {

QString sanitize(const QVariant &value)
{
    static const QRegularExpression unsafe(QStringLiteral("[^a-zA-Z0-9\\-\\.]"));
    return value.toString().remove(unsafe);
}

QString login(const QVariant &host)
{
    QString user = QRLSettings().box_user;
    if (user.isEmpty())
        user = QStringLiteral("quarlo");
    return user + QLatin1Char('@') + sanitize(host);
}

QStringList identity_options()
{
    QStringList options;
    const QRLAppInterface *app = QRLApp();
    const QRLSSHKeyPair *key_pair = app ? app->ssh_key_pair() : nullptr;
    if (key_pair && !key_pair->private_key_path().isEmpty())
        options << QStringLiteral("-i") << key_pair->private_key_path() << QStringLiteral("-o")
                << QStringLiteral("IdentitiesOnly=yes");
    options << QStringLiteral("-o")
            << QStringLiteral("UserKnownHostsFile=") + QDir::homePath() +
                   QStringLiteral("/.ssh/known_hosts");
    return options;
}

QString executable(const QString &name)
{
    return QRLPaths::resource(name);
}

void kill_leftover_processes(const QString &name)
{
    QProcess::execute(QStringLiteral("pkill"),
                      {QStringLiteral("-KILL"), QStringLiteral("-x"), QStringLiteral("-U"),
                       QString::number(::getuid()), name});
}

void kill_leftover_launches(const QString &name)
{
    QProcess::execute(
        QStringLiteral("pkill"),
        {QStringLiteral("-KILL"), QStringLiteral("-U"), QString::number(::getuid()),
         QStringLiteral("-f"),
         QLatin1Char('^') + QRegularExpression::escape(name) + QStringLiteral("( |$)")});
}

} // namespace QRLBoxSSH
