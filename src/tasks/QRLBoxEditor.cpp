/*
 * Works out how the user's editor reaches a box. target_of picks the SSH alias or the direct
 * login, and launch_for joins that to the editor preference and the environment, both read afresh
 * on each call.
 */
#include "QRLBoxEditor.h"

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxSSH.h"
#include "QRLManagedSSHConfig.h"
#include "QRLPreferences.h"

#include <QProcessEnvironment>

namespace QRLBoxEditor {

QRLEditor::Target target_of(const QRLBox &box)
{
    QRLManagedSSHConfig *config = qrl_app() ? qrl_app()->ssh_config() : nullptr;
    const QStringList destination = config ? config->ssh_destination(box) : QStringList();
    // An empty list stands for both no configuration and no destination from it; past this check
    // last() has an element.
    if (destination.isEmpty())
        return {QString(), QRLBoxSSH::shell_command(box.host(), box.port()), QRLBoxSSH::user()};
    return {destination.last(), QStringList{QStringLiteral("ssh")} + destination,
            QRLBoxSSH::user()};
}

std::optional<QRLEditor::Launch> launch_for(const QRLBox &box)
{
    return QRLEditor::launch_for(target_of(box),
                                 QRLPreferences::value(QRLPreferences::Editor).toString(),
                                 QProcessEnvironment::systemEnvironment());
}

} // namespace QRLBoxEditor
