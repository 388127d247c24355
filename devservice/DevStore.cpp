/*
 * Holds clients, users, tokens, boxes and public keys in memory and saves them together as one
 * JSON file. open must come first: it locks the data dir, then loads the file or applies a seed.
 * Tokens and sessions are kept under their digests, so the plain value is known only to whoever
 * received it at issue. Sign-in tokens and sessions are not saved and end with the process. The
 * pointers that user, user_by_name, box and mutable_box return point into the lists and must not
 * be kept across a change to them.
 */
#include "DevStore.h"

#include "DevSecrets.h"
#include "DevSeed.h"
#include "DevSshPublicKey.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>

namespace {
const QString kStateFile = QStringLiteral("state.json");
// load refuses a file with another number; it does not convert it.
constexpr int kStateVersion = 1;

// A missing member or one that is not a string gives an empty string, so callers must test for
// empty where a value is required.
QString text(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}
} // namespace

DevStore::DevStore() = default;
// Defined here, where QLockFile is a complete type, which destroying the lock's unique_ptr needs.
DevStore::~DevStore() = default;

// Returns 0 for text that is not an id: "0", "007", "-5" and "12a" all fail. At most 18 digits are
// accepted, so the largest value, 999999999999999999, fits a qint64 and the conversion cannot
// overflow.
qint64 DevStore::parse_id(const QString &text)
{
    static const QRegularExpression digits(
        QRegularExpression::anchoredPattern(QStringLiteral("[1-9][0-9]{0,17}")));
    return digits.match(text).hasMatch() ? text.toLongLong() : 0;
}

bool DevStore::open(const QString &dir, const QJsonObject &seed, QString *error)
{
    m_dir = dir;
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create data dir %1").arg(dir);
        return false;
    }
    // The state file holds the push secret in plain text, so only the owner gets access to the
    // directory.
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Kept in a member because destroying the object releases the lock; it has to last as long as
    // the store uses the directory.
    m_lock = std::make_unique<QLockFile>(QDir(dir).filePath(QStringLiteral("service.lock")));
    m_lock->setStaleLockTime(0); // only a lock whose process is gone is stale
    if (!m_lock->tryLock(0)) {
        qint64 pid = 0;
        m_lock->getLockInfo(&pid, nullptr, nullptr);
        *error = QStringLiteral("data dir %1 is in use by another quarlo-devservice (pid %2)")
                     .arg(dir)
                     .arg(pid);
        // The lock was not obtained, so dropping the object leaves the other process's lock file
        // in place.
        m_lock.reset();
        return false;
    }
    QFile file(QDir(dir).filePath(kStateFile));
    // An existing state file wins and the seed argument is ignored, leaving m_seeded unset.
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
            return false;
        }
        if (!load(file.readAll(), error))
            return false;
        // The file is rewritten only if a token was dropped. The lifetime that decides this must
        // be set before open.
        if (prune_expired_tokens() > 0)
            save();
        return true;
    }
    const QJsonObject defaults = DevSeed::default_seed();
    QJsonObject merged = seed.isEmpty() ? defaults : seed;
    // Only absent members are filled in; one that is present but empty stays as given. "users" is
    // not in the list, so a custom seed without users creates none.
    for (const char *key : {"oauth_clients", "push", "analytics_token"}) {
        if (!merged.contains(QLatin1String(key)))
            merged.insert(QLatin1String(key), defaults.value(QLatin1String(key)));
    }
    m_seeded = true;
    return apply_seed(merged, error) && save(error);
}

bool DevStore::apply_seed(const QJsonObject &seed, QString *error)
{
    for (const auto &v : seed.value(QLatin1String("oauth_clients")).toArray()) {
        const QJsonObject c = v.toObject();
        if (text(c, "id").isEmpty()) {
            *error = QStringLiteral("seed: an OAuth client has no id");
            return false;
        }
        // The seed's secret is in plain text, and only its salted hash is kept. If an id is listed
        // twice, the later entry replaces the earlier one.
        m_clients.insert(text(c, "id"), DevSecrets::hash_password(text(c, "secret")));
    }
    const QJsonObject push = seed.value(QLatin1String("push")).toObject();
    m_push_key = text(push, "key");
    m_push_secret = text(push, "secret");
    m_analytics_token = seed.value(QLatin1String("analytics_token")).toString();

    for (const auto &uv : seed.value(QLatin1String("users")).toArray()) {
        const QJsonObject u = uv.toObject();
        DevUser user;
        user.id = u.value(QLatin1String("id")).toInteger(0);
        // A missing, zero or negative id takes the next free one.
        if (user.id <= 0)
            user.id = m_next_user_id;
        user.username = text(u, "username");
        // Names and ids must both be unique, because the lookups return the first match and a
        // second user would never be found.
        if (user.username.isEmpty() || user_by_name(user.username) || this->user(user.id)) {
            *error =
                QStringLiteral("seed: user %1 has no name or is listed twice").arg(user.username);
            return false;
        }
        user.email = text(u, "email");
        user.full_name = text(u, "full_name");
        user.password_hash = DevSecrets::hash_password(text(u, "password"));
        // Keeps the counter above each id in use: after a user with id 5, one without an id gets
        // 6.
        m_next_user_id = qMax(m_next_user_id, user.id + 1);
        m_users.append(user);

        for (const auto &bv : u.value(QLatin1String("boxes")).toArray()) {
            const QJsonObject b = bv.toObject();
            const qint64 id = b.value(QLatin1String("id")).toInteger(0);
            // parse_id reads at most 18 digits, so a box with a longer id could not be addressed
            // by its text.
            if (id > max_id) {
                *error = QStringLiteral("seed: box id %1 has more than 18 digits").arg(id);
                return false;
            }
            // An id of 0 or less is not looked up, as add_box then picks one itself.
            if (id > 0 && box(id)) {
                *error = QStringLiteral("seed: box %1 is listed twice").arg(id);
                return false;
            }
            const QString state =
                b.contains(QLatin1String("state")) ? text(b, "state") : QStringLiteral("stopped");
            add_box(user.id, text(b, "name"), state, id);
        }
        for (const auto &kv : u.value(QLatin1String("public_keys")).toArray()) {
            DevSshPublicKey key;
            QString why;
            if (!DevSshPublicKey::parse(kv.toString(), &key, &why)) {
                *error = QStringLiteral("seed: a public key of %1 is invalid: %2")
                             .arg(user.username, why);
                return false;
            }
            // The key is stored in its canonical form, so extra blanks in the seed's line are
            // gone. Its comment becomes the name, and add_key makes one up when it is empty.
            add_key(user.id, key.comment, key.line(), key.md5_fingerprint());
        }
    }
    return true;
}

bool DevStore::load(const QByteArray &data, QString *error)
{
    QJsonParseError parse_error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parse_error);
    // Covers both text that does not parse and valid JSON with another top level, such as an
    // array.
    if (!doc.isObject()) {
        *error = QStringLiteral("%1 is damaged: %2")
                     .arg(QDir(m_dir).filePath(kStateFile), parse_error.errorString());
        return false;
    }
    const QJsonObject o = doc.object();
    // A missing version reads as 0 and is refused as well.
    if (o.value(QLatin1String("version")).toInt() != kStateVersion) {
        *error = QStringLiteral("%1 has an unknown version").arg(QDir(m_dir).filePath(kStateFile));
        return false;
    }
    m_push_key = text(o, "push_key");
    m_push_secret = text(o, "push_secret");
    m_analytics_token = text(o, "analytics_token");
    const QJsonObject clients = o.value(QLatin1String("oauth_clients")).toObject();
    for (auto it = clients.begin(); it != clients.end(); ++it)
        m_clients.insert(it.key(), it.value().toString());
    for (const auto &v : o.value(QLatin1String("users")).toArray()) {
        const QJsonObject u = v.toObject();
        // The values are matched to the struct's fields by position. Several neighbours are
        // strings, so reordering the fields would swap them without a compile error.
        m_users.append({u.value(QLatin1String("id")).toInteger(), text(u, "username"),
                        text(u, "email"), text(u, "full_name"), text(u, "password_hash")});
    }
    const QJsonObject tokens = o.value(QLatin1String("tokens")).toObject();
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
        const QJsonObject t = it.value().toObject();
        m_tokens.insert(it.key(),
                        {t.value(QLatin1String("user_id")).toInteger(), text(t, "client_id"),
                         text(t, "scope"), QDateTime::fromString(text(t, "created"), Qt::ISODate)});
    }
    for (const auto &v : o.value(QLatin1String("boxes")).toArray()) {
        const QJsonObject b = v.toObject();
        m_boxes.append({b.value(QLatin1String("id")).toInteger(),
                        b.value(QLatin1String("user_id")).toInteger(), text(b, "name"),
                        text(b, "state"), text(b, "host"), b.value(QLatin1String("port")).toInt()});
    }
    for (const auto &v : o.value(QLatin1String("public_keys")).toArray()) {
        const QJsonObject k = v.toObject();
        m_keys.append({k.value(QLatin1String("id")).toInteger(),
                       k.value(QLatin1String("user_id")).toInteger(), text(k, "name"),
                       text(k, "key"), text(k, "md5_fingerprint")});
    }
    // The counters are saved instead of being worked out from the highest id present. Otherwise,
    // after a restart, the id of a removed last entry would be given out again.
    m_next_user_id = o.value(QLatin1String("next_user_id")).toInteger(1);
    m_next_box_id = o.value(QLatin1String("next_box_id")).toInteger(1);
    m_next_key_id = o.value(QLatin1String("next_key_id")).toInteger(1);
    return true;
}

// The member names must match those that load reads: a name that differs in one of the two would
// load as empty or 0, without an error.
QJsonObject DevStore::to_json() const
{
    QJsonObject clients;
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
        clients.insert(it.key(), it.value());
    QJsonArray users;
    for (const auto &u : m_users)
        users.append(QJsonObject{{"id", u.id},
                                 {"username", u.username},
                                 {"email", u.email},
                                 {"full_name", u.full_name},
                                 {"password_hash", u.password_hash}});
    QJsonObject tokens;
    // Qt::ISODate writes whole seconds, so after a reload a token can expire up to a second
    // earlier than before.
    for (auto it = m_tokens.begin(); it != m_tokens.end(); ++it)
        tokens.insert(it.key(), QJsonObject{{"user_id", it->user_id},
                                            {"client_id", it->client_id},
                                            {"scope", it->scope},
                                            {"created", it->created.toString(Qt::ISODate)}});
    QJsonArray boxes;
    for (const auto &b : m_boxes)
        boxes.append(QJsonObject{{"id", b.id},
                                 {"user_id", b.user_id},
                                 {"name", b.name},
                                 {"state", b.state},
                                 {"host", b.host},
                                 {"port", b.port}});
    QJsonArray keys;
    for (const auto &k : m_keys)
        keys.append(QJsonObject{{"id", k.id},
                                {"user_id", k.user_id},
                                {"name", k.name},
                                {"key", k.key},
                                {"md5_fingerprint", k.md5_fingerprint}});
    return QJsonObject{{"version", kStateVersion},
                       {"push_key", m_push_key},
                       {"push_secret", m_push_secret},
                       {"analytics_token", m_analytics_token},
                       {"oauth_clients", clients},
                       {"users", users},
                       {"tokens", tokens},
                       {"boxes", boxes},
                       {"public_keys", keys},
                       {"next_user_id", m_next_user_id},
                       {"next_box_id", m_next_box_id},
                       {"next_key_id", m_next_key_id}};
}

bool DevStore::save(QString *error) const
{
    // QSaveFile writes to a temporary file and replaces the real one in commit, so a crash in
    // between leaves the previous state intact.
    QSaveFile file(QDir(m_dir).filePath(kStateFile));
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // Set before the data is written, so the secrets are not readable by others in the meantime.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(QJsonDocument(to_json()).toJson(QJsonDocument::Indented));
    // commit also fails if an earlier write did, which is why the result of write is not tested.
    // Callers that pass no error pointer ignore the result, so the warning is their only sign of a
    // failed save.
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        qWarning("quarlo-devservice: cannot write state: %s", qPrintable(file.errorString()));
        return false;
    }
    return true;
}

// Empty for an unknown client. verify_secret accepts that as its hash and answers false, so
// callers need no separate check.
QString DevStore::client_secret_hash(const QString &client_id) const
{
    return m_clients.value(client_id);
}

bool DevStore::verify_secret(const QString &secret, const QString &hash)
{
    // An unknown name has no hash. Checking against a dummy costs the same derivation as a wrong
    // password, so the time taken does not tell whether the name exists.
    if (hash.isEmpty()) {
        static const QString dummy = DevSecrets::hash_password(QStringLiteral("x"));
        DevSecrets::verify_password(secret, dummy);
        return false;
    }
    return DevSecrets::verify_password(secret, hash);
}

const DevUser *DevStore::user(qint64 id) const
{
    for (const auto &u : m_users)
        if (u.id == id)
            return &u;
    return nullptr;
}

// The comparison is exact: "Demo" does not find "demo".
const DevUser *DevStore::user_by_name(const QString &username) const
{
    for (const auto &u : m_users)
        if (u.username == username)
            return &u;
    return nullptr;
}

QString DevStore::password_hash(const QString &username) const
{
    const DevUser *u = user_by_name(username);
    return u ? u->password_hash : QString();
}

QString DevStore::issue_token(qint64 user_id, const QString &client_id, const QString &scope)
{
    // Expired tokens are dropped at each issue, which keeps the map from growing without end; the
    // save below writes both changes.
    prune_expired_tokens();
    const QString token = DevSecrets::random_token();
    m_tokens.insert(DevSecrets::token_digest(token),
                    {user_id, client_id, scope, QDateTime::currentDateTimeUtc()});
    save();
    return token;
}

qint64 DevStore::token_user(const QString &token, QString *scope) const
{
    if (token.isEmpty())
        return 0;
    const auto it = m_tokens.find(DevSecrets::token_digest(token));
    // A token counts only while its user exists and its lifetime runs. The end is exclusive: with
    // a lifetime of 60 seconds, one created at 12:00:00 is refused from 12:01:00 on. *scope is
    // left alone when the result is 0.
    if (it == m_tokens.end() || !user(it->user_id) ||
        it->created.addSecs(access_token_lifetime.count()) <= QDateTime::currentDateTimeUtc())
        return 0;
    if (scope)
        *scope = it->scope;
    return it->user_id;
}

// Uses the same limit as token_user, so it drops only tokens that would be refused anyway. It does
// not save; the callers do that.
int DevStore::prune_expired_tokens()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return int(m_tokens.removeIf([this, &now](const auto &it) {
        return it.value().created.addSecs(access_token_lifetime.count()) <= now;
    }));
}

int DevStore::revoke_tokens(qint64 user_id)
{
    int count = 0;
    for (auto it = m_tokens.begin(); it != m_tokens.end();) {
        if (it->user_id == user_id) {
            // erase returns the next entry, so the iterator must not be advanced again here.
            it = m_tokens.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    // The user's web sessions end too, but are not part of the returned count.
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
        it = it.value() == user_id ? m_sessions.erase(it) : std::next(it);
    save();
    return count;
}

// Returns copies, which stay valid when boxes are added or removed later.
QList<DevBox> DevStore::boxes_of(qint64 user_id) const
{
    QList<DevBox> out;
    for (const auto &b : m_boxes)
        if (b.user_id == user_id)
            out.append(b);
    return out;
}

const DevBox *DevStore::box(qint64 id) const
{
    // Shares one search between both forms. mutable_box changes nothing itself, and the result
    // becomes a pointer to const again.
    return const_cast<DevStore *>(this)->mutable_box(id);
}

DevBox *DevStore::mutable_box(qint64 id)
{
    for (auto &b : m_boxes)
        if (b.id == id)
            return &b;
    return nullptr;
}

// An id of 0 or less means that the store picks one. A positive id is taken without a check for
// duplicates, so the caller has to make sure it is free, as apply_seed does.
DevBox DevStore::add_box(qint64 user_id, const QString &name, const QString &state, qint64 id)
{
    DevBox b;
    b.id = id > 0 ? id : m_next_box_id;
    if (b.id > max_id) {
        // Every id up to max_id was handed out once: the lowest one no box holds now.
        b.id = 1;
        // With boxes 1, 2 and 4 present, the loop stops at 3.
        while (box(b.id))
            ++b.id;
    }
    b.user_id = user_id;
    // Needs the final id, so it comes after the choice above: box 7 without a name becomes
    // "box-7".
    b.name = name.isEmpty() ? QStringLiteral("box-%1").arg(b.id) : name;
    b.state = state;
    // The counter only moves up. With the next id at 4, a given id of 9 moves it to 10, while a
    // given id of 2 leaves it at 4.
    m_next_box_id = qMax(m_next_box_id, b.id + 1);
    m_boxes.append(b);
    save();
    return b;
}

bool DevStore::remove_box(qint64 id)
{
    // The id counter is not lowered, so a removed box's id is not handed out again until the ids
    // run out. An unknown id removes nothing and writes no file.
    const auto n = m_boxes.removeIf([id](const DevBox &b) { return b.id == id; });
    if (n)
        save();
    return n > 0;
}

// The result tells whether the box exists, not whether the save worked.
bool DevStore::set_box_state(qint64 id, const QString &state)
{
    DevBox *b = mutable_box(id);
    if (!b)
        return false;
    b->state = state;
    save();
    return true;
}

bool DevStore::set_box_endpoint(qint64 id, const QString &host, int port)
{
    DevBox *b = mutable_box(id);
    if (!b)
        return false;
    // An unchanged endpoint causes no write of the state file.
    if (b->host != host || b->port != port) {
        b->host = host;
        b->port = port;
        save();
    }
    return true;
}

QList<DevPublicKey> DevStore::keys_of(qint64 user_id) const
{
    QList<DevPublicKey> out;
    for (const auto &k : m_keys)
        if (k.user_id == user_id)
            out.append(k);
    return out;
}

DevPublicKey DevStore::add_key(qint64 user_id, const QString &name, const QString &key,
                               const QString &md5_fingerprint)
{
    // Keys are not compared with existing ones, so adding the same key twice makes two entries
    // with different ids.
    DevPublicKey k{m_next_key_id++, user_id, name, key, md5_fingerprint};
    if (k.name.isEmpty())
        k.name = QStringLiteral("key-%1").arg(k.id);
    m_keys.append(k);
    save();
    return k;
}

QString DevStore::issue_sign_in_token(qint64 user_id)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Clears out tokens that were issued but not used in time, since consume_sign_in_token removes
    // only the one it is given.
    m_sign_in_tokens.removeIf([&now](const auto &it) { return it.value().expires <= now; });
    const QString token = DevSecrets::random_token();
    m_sign_in_tokens.insert(DevSecrets::token_digest(token),
                            {user_id, now.addMSecs(sign_in_token_lifetime.count())});
    return token;
}

qint64 DevStore::consume_sign_in_token(const QString &token)
{
    // take removes the entry as it reads it, so a token works once at most, and an expired one is
    // gone after the attempt. An unknown token gives a default record, whose user_id of 0 is
    // tested next.
    const SignInToken record = m_sign_in_tokens.take(DevSecrets::token_digest(token));
    if (record.user_id == 0 || record.expires <= QDateTime::currentDateTimeUtc())
        return 0;
    return record.user_id;
}

// The entry has no expiry time; revoke_tokens removes it along with the user's access tokens.
QString DevStore::create_session(qint64 user_id)
{
    const QString session = DevSecrets::random_token();
    m_sessions.insert(DevSecrets::token_digest(session), user_id);
    return session;
}

qint64 DevStore::session_user(const QString &session) const
{
    if (session.isEmpty())
        return 0;
    // An unknown session gives 0, which is no user's id.
    return m_sessions.value(DevSecrets::token_digest(session), 0);
}

// The form of a box for clients, unlike the one to_json saves: the owner's id is left out, and an
// endpoint not yet set appears as null for host and port instead of "" and 0.
QJsonObject DevStore::box_json(const DevBox &box)
{
    return QJsonObject{{"id", box.id},
                       {"name", box.name},
                       {"state", box.state},
                       {"host", box.host.isEmpty() ? QJsonValue() : QJsonValue(box.host)},
                       {"port", box.port > 0 ? QJsonValue(box.port) : QJsonValue()}};
}
