#pragma once

#include "QRLAPI.h"
#include "QRLModel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QVariant>
#include <memory>
#include <optional>

// Base of every remote list (boxes, public keys). A subclass declares its model type
// (make_model), the API path of the list (resource_path) and the member of the answer that
// holds the array (json_root). `fetch` merges the server's list into the objects already held,
// so objects keep their identity and observers see precise insertions and removals.
//
// `content` is an ordered to-many property: every insertion and removal is announced through
// the observation layer with the affected indexes and objects (QObject pointers in a
// QVariantList; a share of a model is model->shared_from_this()).
class QRLCollection : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList content READ content_variant NOTIFY content_changed)
    Q_PROPERTY(
        QVariant last_fetch_error READ last_fetch_error_variant NOTIFY last_fetch_error_changed)

public:
    using Model = std::shared_ptr<QRLModel>;

    explicit QRLCollection(QObject *parent = nullptr);
    ~QRLCollection() override;

    virtual QString resource_path() const = 0;
    virtual QString json_root() const = 0;
    // A new model of the collection's type built from the attributes.
    virtual Model make_model(const QJsonObject &attributes) const = 0;

    const QList<Model> &content() const { return m_content; }
    QVariantList content_variant() const;
    int count() const { return int(m_content.size()); }

    std::optional<QRLError> last_fetch_error() const { return m_last_fetch_error; }
    // The error as a QVariant holding a QRLError, or an invalid QVariant when none.
    QVariant last_fetch_error_variant() const;
    void set_last_fetch_error(const std::optional<QRLError> &error);

    void add_object(const Model &object);
    void add_objects(const QList<Model> &objects);
    // Removes every occurrence of that object.
    void remove_object(const Model &object);
    void remove_objects(const QList<Model> &objects);
    void clear();
    // First element whose id equals `id` (numbers by value), else null.
    Model find_by_id(const QVariant &id) const;

    QRLAPI *api() const;

    // GET resource_path, then merge. Without a token nothing happens (the handler never runs).
    void fetch(QRLCompletion handler = {});
    // Merges a successful answer's JSON. An answer without an array of objects under json_root
    // cannot be merged: it returns that error and changes nothing. The same list as the last one
    // merged, with no model or membership changed since, is a no-op and announces nothing (the
    // 30 s poll of a large, quiet account).
    std::optional<QRLError> merge(const QJsonValue &json);

Q_SIGNALS:
    void content_changed();
    void last_fetch_error_changed();

private:
    void remove_where(const std::function<bool(const Model &)> &removed);

    QList<Model> m_content;
    std::optional<QRLError> m_last_fetch_error;
    // The list of the last merge while the content still reflects it (cleared by any other
    // insertion or removal; a model update elsewhere moves QRLModel::attribute_generation).
    std::optional<QJsonArray> m_merged_list;
    quint64 m_merged_generation = 0;
};
