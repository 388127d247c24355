#include "QRLLoginItem.h"

#include "QRLPaths.h"

void QRLLoginItem::addAppToLoginItems()
{
    QRLLoginItemList::platform().add(QRLPaths::executable_path());
}

void QRLLoginItem::removeAppFromLoginItems()
{
    QRLLoginItemList::platform().remove(QRLPaths::executable_path());
}
