/*
 * Keeps an ordered list of models in step with a list held by the service. fetch sends the GET and
 * hands the answer to merge, which matches entries to held models by id, updates those in place
 * and passes the rest to add_objects and remove_objects. Insertions and removals are each
 * announced once for "content", after the list has changed. Both also forget the last merged list,
 * so merge has to record it at the end. A failed fetch is kept as the last fetch error and leaves
 * the content alone.
 */
#include "QRLCollection.h"

#include "QRLApp.h"
#include "QRLLog.h"
#include "QRLObserver.h"

#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QSet>
#include <vector>

namespace {

// An id as a lookup key: integers by exact value (7 and 7.0 are one key; ids from 2^53 up stay
// apart), anything else as a QVariant.
struct IdKey
{
    bool numeric = false;
    qint64 number = 0;
    QVariant other;

    static IdKey of(const QVariant &id)
    {
        QVariant normalized = QRLModel::normalized_id(id);
        if (normalized.metaType().id() == QMetaType::LongLong)
            return IdKey{true, normalized.toLongLong(), QVariant()};
        return IdKey{false, 0, std::move(normalized)};
    }
    // Qt keeps integral JSON numbers as 64-bit integers; toVariant hands them over exactly.
    static IdKey of(const QJsonValue &id) { return of(id.toVariant()); }
};

// Positions by id, first occurrence wins. Numeric ids are hashed; other ids (never sent by the
// service, but possible in JSON) are compared one by one.
class IdIndex
{
public:
    explicit IdIndex(qsizetype size) { m_numbers.reserve(size); }
    void insert_first(const IdKey &key, int position)
    {
        if (key.numeric) {
            // QHash::insert would overwrite, so a key already present is left alone: for ids 5, 8,
            // 5 at positions 0, 1, 2, find returns 0 for id 5.
            if (!m_numbers.contains(key.number))
                m_numbers.insert(key.number, position);
            return;
        }
        if (find(key) < 0)
            m_others.append({key.other, position});
    }
    int find(const IdKey &key) const
    {
        if (key.numeric)
            return m_numbers.value(key.number, -1);
        for (const auto &[other, position] : m_others)
            if (QRLModel::ids_equal(other, key.other))
                return position;
        return -1;
    }

private:
    QHash<qint64, int> m_numbers;
    QList<std::pair<QVariant, int>> m_others;
};

// The variants carry plain QObject pointers without ownership, so the models must be kept alive
// elsewhere for as long as the list is used.
QVariantList objects_variant(const QList<QRLCollection::Model> &objects)
{
    QVariantList list;
    list.reserve(objects.size());
    for (const auto &object : objects)
        list.append(QVariant::fromValue(static_cast<QObject *>(object.get())));
    return list;
}

QRLError unexpected_answer(const QString &message)
{
    return QRLError{QRLModelErrorDomain, QRLModelErrorUnexpectedAnswer, message};
}

} // namespace

QRLCollection::QRLCollection(QObject *parent) : QObject(parent) {}

QRLCollection::~QRLCollection() = default;

QVariantList QRLCollection::content_variant() const
{
    return objects_variant(m_content);
}

QVariant QRLCollection::last_fetch_error_variant() const
{
    return m_last_fetch_error ? QVariant::fromValue(*m_last_fetch_error) : QVariant();
}

// Emits even when the error is the same as before, including none after none.
void QRLCollection::set_last_fetch_error(const std::optional<QRLError> &error)
{
    m_last_fetch_error = error;
    Q_EMIT last_fetch_error_changed();
}

void QRLCollection::add_object(const Model &object)
{
    add_objects({object});
}

void QRLCollection::add_objects(const QList<Model> &objects)
{
    // An empty list leaves before anything is touched: nothing is announced and the last merged
    // list stays valid.
    if (objects.isEmpty())
        return;
    m_merged_list.reset();
    QRLChange change;
    change.kind = QRLChange::Insertion;
    // Indexes are the positions after insertion, worked out before the append changes the size:
    // adding 2 objects to 3 gives 3 and 4.
    for (int i = 0; i < objects.size(); ++i)
        change.indexes.append(int(m_content.size()) + i);
    m_content.append(objects);
    change.new_value = objects_variant(objects);
    qrl_did_change_to_many(this, "content", change);
}

void QRLCollection::remove_object(const Model &object)
{
    remove_where([&object](const Model &element) { return element == object; });
}

// Matches by object identity, not by id. The set makes the test one lookup per held element,
// however many objects are to go.
void QRLCollection::remove_objects(const QList<Model> &objects)
{
    QSet<const QRLModel *> removed;
    for (const auto &object : objects)
        removed.insert(object.get());
    remove_where([&removed](const Model &element) { return removed.contains(element.get()); });
}

void QRLCollection::clear()
{
    remove_where([](const Model &) { return true; });
}

void QRLCollection::remove_where(const std::function<bool(const Model &)> &is_removed)
{
    QList<Model> kept, removed;
    QRLChange change;
    change.kind = QRLChange::Removal;
    // Indexes refer to the list before the removal, in ascending order: dropping b and d from a,
    // b, c, d reports 1 and 3. The predicate runs only in this loop, while m_content is intact, so
    // it may hold a reference to one of its elements.
    for (int i = 0; i < m_content.size(); ++i) {
        if (is_removed(m_content.at(i))) {
            removed.append(m_content.at(i));
            change.indexes.append(i);
        } else {
            kept.append(m_content.at(i));
        }
    }
    if (removed.isEmpty())
        return;
    m_merged_list.reset();
    m_content = std::move(kept);
    change.old_value = objects_variant(removed);
    // `removed` keeps the objects alive while the observers run.
    qrl_did_change_to_many(this, "content", change);
}

QRLCollection::Model QRLCollection::find_by_id(const QVariant &id) const
{
    const QVariant wanted = QRLModel::normalized_id(id);
    for (const auto &element : m_content)
        if (QRLModel::ids_equal(element->id(), wanted))
            return element;
    return nullptr;
}

QRLAPI *QRLCollection::api() const
{
    QRLAppInterface *app = qrl_app();
    return app ? app->api() : nullptr;
}

void QRLCollection::fetch(QRLCompletion handler)
{
    QRLAPI *facade = api();
    if (!facade)
        return;
    // The answer may arrive after the collection is destroyed. The guarded pointer is null by
    // then, and the callback returns without running the handler.
    QPointer<QRLCollection> self(this);
    facade->request(QStringLiteral("get"), resource_path(), {},
                    [self, handler](const std::optional<QRLError> &request_error,
                                    const std::optional<QRLOAuthResponse> &response) {
                        if (!self)
                            return;
                        // Starts as the request's error and may become the merge's, so an answer
                        // that arrived but cannot be used also reaches the handler as a failure.
                        std::optional<QRLError> error = request_error;
                        if (!error) {
                            error = self->merge(response ? response->json() : QJsonValue());
                            // The request itself succeeded and was logged as such.
                            if (error)
                                qrl_log(QStringLiteral("unusable answer: ") + error->message);
                        }
                        // Stored before the handler runs, so a handler that reads last_fetch_error
                        // sees the result of this fetch. Success clears an earlier error.
                        self->set_last_fetch_error(error);
                        if (handler)
                            handler(error, response);
                    });
}

std::optional<QRLError> QRLCollection::merge(const QJsonValue &json)
{
    const QString root = json_root();
    // toObject yields an empty object for anything that is not a JSON object, so a null body, a
    // top-level array and a missing member all fail the one isArray check.
    const QJsonValue member = json.toObject().value(root);
    if (!member.isArray())
        return unexpected_answer(
            tr("The answer to GET %1 has no list \"%2\".").arg(resource_path(), root));
    const QJsonArray list = member.toArray();
    // An equal list alone is not enough: when the attribute generation has moved since, the same
    // list is merged again so that the service's values are applied to the held models.
    if (m_merged_list && m_merged_generation == QRLModel::attribute_generation() &&
        *m_merged_list == list)
        return std::nullopt;

    // The server's entries with their ids (one pass), and the ids it still lists. An element
    // that is not an object is left out: the others are still the service's list, and one bad
    // element must not stop what the rest keep running. A list of nothing else is no list.
    std::vector<std::pair<QJsonObject, IdKey>> entries;
    entries.reserve(size_t(list.size()));
    IdIndex new_ids(list.size());
    QStringList skipped; // positions
    for (auto it = list.begin(), end = list.end(); it != end; ++it) {
        const QJsonValueConstRef entry = *it;
        if (!entry.isObject()) {
            // Bounds the log line: with 15 bad elements it names the first ten positions, adds
            // "..." once, and then neither branch applies.
            if (skipped.size() < 10)
                skipped << QString::number(it - list.begin());
            else if (skipped.size() == 10)
                skipped << QStringLiteral("...");
            continue;
        }
        QJsonObject attributes = entry.toObject();
        IdKey id = IdKey::of(attributes.value(QLatin1StringView("id")));
        // Only membership is asked of this index, so every id gets the same position 0.
        new_ids.insert_first(id, 0);
        entries.emplace_back(std::move(attributes), std::move(id));
    }
    if (!skipped.isEmpty()) {
        // An empty array does not come here, since nothing was skipped: it counts as a valid list
        // and removes every held model below.
        if (entries.empty())
            return unexpected_answer(tr("The list \"%1\" in the answer to GET %2 holds "
                                        "values that are not objects.")
                                         .arg(root, resource_path()));
        qrl_log(QStringLiteral("left out what is not an object in the list \"%1\" of the "
                               "answer to GET %2, at %3")
                    .arg(root, resource_path(), skipped.join(QLatin1String(", "))));
    }
    IdIndex held(m_content.size());
    QList<Model> removed_objects;
    for (int i = 0; i < m_content.size(); ++i) {
        const IdKey id = IdKey::of(m_content.at(i)->id());
        held.insert_first(id, i);
        if (new_ids.find(id) < 0)
            removed_objects.append(m_content.at(i));
    }
    const QList<Model> old_objects = m_content; // keeps positions in `held` valid while updating

    // With ids 1, 2, 3 held and 2, 3, 4 sent, models 2 and 3 are updated in place, 4 is built, and
    // 1 is already in removed_objects.
    QList<Model> new_objects;
    for (const auto &[attributes, id] : entries) {
        const int position = held.find(id);
        if (position >= 0)
            old_objects.at(position)->update_attributes(attributes);
        else
            new_objects.append(make_model(attributes));
    }
    // Insertion comes first: in that example 4 is announced at index 3, then 1 is removed from
    // index 0. Held models keep their order and new ones follow them, whatever order the service
    // sent.
    add_objects(new_objects);
    remove_objects(removed_objects);
    // Has to follow the calls above, which clear m_merged_list when they change the content. The
    // generation is read here so that it covers this merge's own updates.
    m_merged_list = list;
    m_merged_generation = QRLModel::attribute_generation();
    return std::nullopt;
}
