#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>

class QLockFile;

struct DevUser
{
    qint64 id = 0;
    QString username;
    QString email;
    QString full_name;
    QString password_hash;
};

struct DevBox
{
    qint64 id = 0;
    qint64 user_id = 0;
    QString name;
    QString state;
    QString host; // empty until its SSH server has run once
    int port = 0; // 0 until its SSH server has run once
};

struct DevPublicKey
{
    qint64 id = 0;
    qint64 user_id = 0;
    QString name;
    QString key; // the OpenSSH one-line form
    QString md5_fingerprint;
};

// Everything the service keeps: accounts, OAuth clients, tokens (hashed), boxes, registered keys
// and the push credentials. Persistent state lives in <data dir>/state.json, rewritten atomically
// (temporary file, then rename) after every change. Sign-in tokens and browser sessions are
// short-lived and stay in memory.
class DevStore
{
public:
    DevStore();
    ~DevStore();

    // Ids of boxes (and of everything else the store numbers) are plain decimal numbers of at
    // most 18 digits: what the store hands out, what the seed and the admin interface may ask
    // for and what the routes take all follow this one rule.
    static constexpr qint64 max_id = 999'999'999'999'999'999LL;
    // The id the text spells ("[1-9][0-9]{0,17}"), 0 when it is none.
    static qint64 parse_id(const QString &text);

    // Locks the data dir against a second service, then loads <dir>/state.json; when there is none,
    // fills the store from the seed (the default seed when seed is empty) and writes it. Returns
    // false with a message on failure.
    bool open(const QString &dir, const QJsonObject &seed, QString *error);
    QString data_dir() const { return m_dir; }
    // True when open() found no state and filled the store from a seed.
    bool seeded() const { return m_seeded; }

    // Configuration from the seed.
    QString push_key() const { return m_push_key; }
    QString push_secret() const { return m_push_secret; }
    QString analytics_token() const { return m_analytics_token; }
    // The stored hash of the client's secret, empty for an unknown client.
    QString client_secret_hash(const QString &client_id) const;

    // Users.
    const DevUser *user(qint64 id) const;
    const DevUser *user_by_name(const QString &username) const;
    // The stored hash of the user's password, empty for an unknown user.
    QString password_hash(const QString &username) const;
    // Whether the secret matches the stored hash; an empty hash (unknown name) costs the same
    // work and fails, so timing does not tell which names exist. Each check costs tens of
    // milliseconds: callers on the event loop run it on another thread (it is thread-safe).
    static bool verify_secret(const QString &secret, const QString &hash);
    QList<DevUser> users() const { return m_users; }

    // OAuth access tokens: only their digests are stored. They expire after the lifetime;
    // expired ones are dropped from the state when it is loaded and when a token is issued.
    QString issue_token(qint64 user_id, const QString &client_id, const QString &scope);
    std::chrono::seconds access_token_lifetime = std::chrono::days(30);
    // The user id of a valid token (0 when unknown, revoked or expired); its scope in *scope.
    qint64 token_user(const QString &token, QString *scope = nullptr) const;
    int revoke_tokens(qint64 user_id);

    // Boxes.
    QList<DevBox> boxes() const { return m_boxes; }
    QList<DevBox> boxes_of(qint64 user_id) const;
    const DevBox *box(qint64 id) const;
    // With id 0 the next free id; past max_id the lowest free one.
    DevBox add_box(qint64 user_id, const QString &name, const QString &state, qint64 id = 0);
    bool remove_box(qint64 id);
    bool set_box_state(qint64 id, const QString &state);
    bool set_box_endpoint(qint64 id, const QString &host, int port);

    // Registered public keys.
    QList<DevPublicKey> keys_of(qint64 user_id) const;
    DevPublicKey add_key(qint64 user_id, const QString &name, const QString &key,
                         const QString &md5_fingerprint);

    // One-time sign-in tokens for the web application (single use, expire after a minute).
    QString issue_sign_in_token(qint64 user_id);
    std::chrono::milliseconds sign_in_token_lifetime = std::chrono::minutes(1);
    qint64 consume_sign_in_token(const QString &token);
    // Browser sessions created by a sign-in token.
    QString create_session(qint64 user_id);
    qint64 session_user(const QString &session) const;

    bool save(QString *error = nullptr) const;

    static QJsonObject box_json(const DevBox &box);

private:
    bool apply_seed(const QJsonObject &seed, QString *error);
    bool load(const QByteArray &data, QString *error);
    int prune_expired_tokens();
    QJsonObject to_json() const;
    DevUser *mutable_user(qint64 id);
    DevBox *mutable_box(qint64 id);

    struct TokenRecord
    {
        qint64 user_id = 0;
        QString client_id;
        QString scope;
        QDateTime created;
    };
    struct SignInToken
    {
        qint64 user_id = 0;
        QDateTime expires;
    };

    QString m_dir;
    bool m_seeded = false;
    std::unique_ptr<QLockFile> m_lock; // one service per data dir
    QString m_push_key;
    QString m_push_secret;
    QString m_analytics_token;
    QHash<QString, QString> m_clients; // client id -> secret hash
    QList<DevUser> m_users;
    QHash<QString, TokenRecord> m_tokens; // digest -> record
    QList<DevBox> m_boxes;
    QList<DevPublicKey> m_keys;
    qint64 m_next_user_id = 1;
    qint64 m_next_box_id = 1;
    qint64 m_next_key_id = 1;
    QHash<QString, SignInToken> m_sign_in_tokens; // digest -> record
    QHash<QString, qint64> m_sessions;            // digest -> user id
};
