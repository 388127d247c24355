#pragma once

#include <QByteArray>
#include <QString>

// Secrets of the dev service: random tokens, token digests and salted password hashes.
namespace DevSecrets {

// A random token of `bytes` random bytes (default 24 = 192 bits), Base64url without padding.
QString random_token(int bytes = 24);
// Digest under which a token is stored (SHA-256, hex). Tokens are random, so no salt is needed.
QString token_digest(const QString &token);
// Salted PBKDF2-SHA256 hash in the form "pbkdf2-sha256$<iterations>$<salt>$<hash>".
QString hash_password(const QString &password);
bool verify_password(const QString &password, const QString &stored);
// Comparison whose time does not depend on where the inputs differ.
bool equal_constant_time(const QByteArray &a, const QByteArray &b);

} // namespace DevSecrets
