#pragma once

#include "QRLBox.h"
#include "QRLCollection.h"
#include "QRLObserver.h"

// The user's boxes (GET /boxes, member "boxes"). A box that leaves the list (removed or
// replaced) is set to STATE_REMOVED, which stops everything attached to it.
class QRLBoxCollection : public QRLCollection, public QRLObserver
{
    Q_OBJECT

public:
    explicit QRLBoxCollection(QObject *parent = nullptr);
    ~QRLBoxCollection() override;

    QString resource_path() const override { return QStringLiteral("/boxes"); }
    QString json_root() const override { return QStringLiteral("boxes"); }
    Model make_model(const QJsonObject &attributes) const override;

    std::shared_ptr<QRLBox> find_box_by_id(const QVariant &id) const;
    QList<std::shared_ptr<QRLBox>> boxes() const;

private:
    void content_did_change(const QRLChange &change);
};
