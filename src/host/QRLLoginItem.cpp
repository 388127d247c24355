/*
 * Adds or removes the path given by QRLPaths in the platform's login item list.
 */
#include "QRLLoginItem.h"

#include "QRLPaths.h"

void QRLLoginItem::add_app_to_login_items()
{
    QRLLoginItemList::platform().add(QRLPaths::executable_path());
}

void QRLLoginItem::remove_app_from_login_items()
{
    QRLLoginItemList::platform().remove(QRLPaths::executable_path());
}
