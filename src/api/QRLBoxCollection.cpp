/*
 * Specialises the generic collection for boxes and watches its own content, so that a box leaving
 * the list is marked as removed whichever call took it out. The typed accessors cast without a
 * check and rely on the list holding only QRLBox objects.
 */
#include "QRLBoxCollection.h"

QRLBoxCollection::QRLBoxCollection(QObject *parent) : QRLCollection(parent)
{
    observe(this, QStringLiteral("content"),
            [this](const QVariant &, const QRLChange &change) { content_did_change(change); });
}

QRLBoxCollection::~QRLBoxCollection()
{
    stop_observing(this, QStringLiteral("content"));
}

QRLCollection::Model QRLBoxCollection::make_model(const QJsonObject &attributes) const
{
    return std::make_shared<QRLBox>(attributes);
}

std::shared_ptr<QRLBox> QRLBoxCollection::find_box_by_id(const QVariant &id) const
{
    return std::static_pointer_cast<QRLBox>(find_by_id(id));
}

QList<std::shared_ptr<QRLBox>> QRLBoxCollection::boxes() const
{
    QList<std::shared_ptr<QRLBox>> list;
    list.reserve(content().size());
    for (const auto &model : content())
        list.append(std::static_pointer_cast<QRLBox>(model));
    return list;
}

void QRLBoxCollection::content_did_change(const QRLChange &change)
{
    if (change.kind != QRLChange::Removal && change.kind != QRLChange::Replacement)
        return;
    // The old value carries plain object pointers; the code that removed the boxes still holds
    // shares of them during this call.
    for (const QVariant &old : change.old_value.toList())
        if (auto *box = qobject_cast<QRLBox *>(old.value<QObject *>()))
            box->set_state(QRLBox::STATE_REMOVED);
}
