/*
 * Makes random tokens, digests tokens, and hashes and checks passwords. hash_password writes the
 * scheme name, iteration count, salt and derived key into one string, and verify_password takes
 * them back out of it to repeat the derivation, so a hash made with a different iteration count
 * still verifies.
 */
#include "DevSecrets.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringList>

#include <openssl/evp.h>

namespace {
constexpr int kIterations = 50000;
constexpr int kHashBytes = 32;

QByteArray random_bytes(int count)
{
    // The buffer may start uninitialized because the system generator overwrites each byte of it.
    QByteArray out(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(out.begin(), out.end());
    return out;
}

QByteArray derive(const QString &password, const QByteArray &salt, int iterations)
{
    const QByteArray secret = password.toUtf8();
    QByteArray out(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), kHashBytes,
                          reinterpret_cast<unsigned char *>(out.data())) != 1)
        return {};
    return out;
}
} // namespace

namespace DevSecrets {

QString random_token(int bytes)
{
    // Base64 turns 3 bytes into 4 characters, so the default 24 bytes give a token of 32
    // characters that fits in a URL unescaped.
    return QString::fromLatin1(random_bytes(bytes).toBase64(QByteArray::Base64UrlEncoding |
                                                            QByteArray::OmitTrailingEquals));
}

QString token_digest(const QString &token)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString hash_password(const QString &password)
{
    const QByteArray salt = random_bytes(16);
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(kIterations)
        .arg(QString::fromLatin1(salt.toBase64()),
             QString::fromLatin1(derive(password, salt, kIterations).toBase64()));
}

bool verify_password(const QString &password, const QString &stored)
{
    // Standard Base64 has no "$", so a string from hash_password splits into exactly four parts.
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256"))
        return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    // The count comes from the stored string, so its range is checked before it decides how long
    // the derivation runs.
    if (!ok || iterations < 1 || iterations > 10'000'000)
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2].toLatin1());
    const QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
    return equal_constant_time(derive(password, salt, iterations), expected);
}

bool equal_constant_time(const QByteArray &a, const QByteArray &b)
{
    // Only a difference in length returns early; it shows nothing about the contents.
    if (a.size() != b.size())
        return false;
    // A differing bit stays set in diff, so the loop runs to the end wherever the first difference
    // is.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace DevSecrets
