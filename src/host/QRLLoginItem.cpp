/*
 * Applies the login-item rules to the platform's list: the functions without parameters pass in
 * that list and the running program's path, and those taking a list and a program decide.
 */
#include "QRLLoginItem.h"

#include "QRLLog.h"
#include "QRLPaths.h"

#include <QDir>
#include <QFileInfo>

void QRLLoginItem::add_app_to_login_items()
{
    // No build-tree check here, unlike add_at_sign_in: a developer's build is added too.
    QRLLoginItemList::platform().add(QRLPaths::executable_path());
}

void QRLLoginItem::remove_app_from_login_items()
{
    QRLLoginItemList::platform().remove(QRLPaths::executable_path());
}

void QRLLoginItem::add_app_at_sign_in()
{
    add_at_sign_in(QRLLoginItemList::platform(), QRLPaths::executable_path());
}

void QRLLoginItem::remove_stale_login_item()
{
    remove_stale(QRLLoginItemList::platform(), QRLPaths::executable_path());
}

bool QRLLoginItem::runs_from_build_tree(const QString &program)
{
    const QDir bin = QFileInfo(program).absoluteDir();
    // For /b/bin/app this looks for /b/CMakeCache.txt; a program nested one folder deeper is not
    // recognised.
    return QFileInfo::exists(bin.absoluteFilePath(QStringLiteral("../CMakeCache.txt")));
}

void QRLLoginItem::add_at_sign_in(QRLLoginItemList &list, const QString &program)
{
    if (runs_from_build_tree(program)) {
        qrl_log(QStringLiteral("login item: not added for a program in a build tree"));
        return;
    }
    list.add(program);
}

void QRLLoginItem::remove_stale(QRLLoginItemList &list, const QString &program)
{
    const QString target = list.own_target();
    // Paths are compared as text, so another spelling of the same path counts as another program.
    if (target.isEmpty() || target == program)
        return;
    // Another installed copy that still exists is left to a build: a developer may have both.
    if (QFileInfo(target).isExecutable() && runs_from_build_tree(program))
        return;
    // Reached with a target that is gone or not executable, or from an installed program whatever
    // the target.
    qrl_log(QStringLiteral("login item: removed; it started ") + target);
    list.remove_own();
}
