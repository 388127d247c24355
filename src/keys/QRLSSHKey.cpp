#include "QRLSSHKey.h"

#include "QRLError.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>

namespace {

constexpr qsizetype ED25519_KEY_SIZE = 32;

struct OpenSSLFree
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_clear_free(p); }
    void operator()(BN_CTX *p) const { BN_CTX_free(p); }
    void operator()(OSSL_ENCODER_CTX *p) const { OSSL_ENCODER_CTX_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, OpenSSLFree>;

// The reason of the oldest error in OpenSSL's queue ("bad decrypt"), and the queue emptied.
QString take_openssl_error()
{
    QString reason;
    while (const unsigned long code = ERR_get_error()) {
        if (reason.isEmpty()) {
            const char *text = ERR_reason_error_string(code);
            reason = text ? QString::fromLatin1(text)
                          : QCoreApplication::translate("QRLSSHKey", "error %1").arg(code);
        }
    }
    return reason.isEmpty() ? QCoreApplication::translate("QRLSSHKey", "unknown error") : reason;
}

[[noreturn]] void fail(const QString &domain, const QString &message)
{
    throw QRLError{domain, 0, message};
}

[[noreturn]] void fail_decoding(const QString &detail)
{
    fail(QRLSSHKey::DECODING_ERROR_DOMAIN,
         QCoreApplication::translate("QRLSSHKey", "Could not decode the private key: %1.")
             .arg(detail));
}

// `detail` is marked with QT_TRANSLATE_NOOP and translated here.
[[noreturn]] void fail_decoding(const char *detail)
{
    fail_decoding(QCoreApplication::translate("QRLSSHKey", detail));
}

// Wipes a buffer that held private key material when the scope ends.
struct WipeOnExit
{
    QByteArray &bytes;
    ~WipeOnExit() { QRLSSHKey::wipe(bytes); }
};

// The SSH wire encoding (RFC 4251): uint32 lengths, strings, mpints.
class SSHWriter
{
public:
    void u32(quint32 value)
    {
        const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
        data.append(bytes, 4);
    }
    void string(const QByteArray &bytes)
    {
        u32(quint32(bytes.size()));
        data.append(bytes);
    }
    void mpint(const BIGNUM *number)
    {
        QByteArray magnitude(BN_num_bytes(number), '\0');
        BN_bn2bin(number, reinterpret_cast<unsigned char *>(magnitude.data()));
        if (!magnitude.isEmpty() && (uchar(magnitude[0]) & 0x80))
            magnitude.prepend('\0');
        string(magnitude);
    }
    QByteArray data;
};

class SSHReader
{
public:
    explicit SSHReader(const QByteArray &bytes, qsizetype start = 0) : m_bytes(bytes), m_pos(start)
    {}

    bool u32(quint32 &value)
    {
        if (remaining() < 4)
            return false;
        const auto *p = reinterpret_cast<const uchar *>(m_bytes.constData()) + m_pos;
        value = quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
        m_pos += 4;
        return true;
    }
    bool string(QByteArray &value)
    {
        quint32 length = 0;
        if (!u32(length) || length > quint32(remaining()))
            return false;
        value = m_bytes.mid(m_pos, qsizetype(length));
        m_pos += qsizetype(length);
        return true;
    }
    // A non-negative mpint as a BIGNUM.
    bool mpint(Owned<BIGNUM> &value)
    {
        QByteArray magnitude;
        if (!string(magnitude) || (!magnitude.isEmpty() && (uchar(magnitude[0]) & 0x80)))
            return false;
        value.reset(BN_bin2bn(reinterpret_cast<const uchar *>(magnitude.constData()),
                              int(magnitude.size()), nullptr));
        QRLSSHKey::wipe(magnitude);
        return bool(value);
    }
    // A positive mpint (skips the value).
    bool positive_mpint()
    {
        Owned<BIGNUM> value;
        return mpint(value) && !BN_is_zero(value.get());
    }
    qsizetype remaining() const { return m_bytes.size() - m_pos; }
    QByteArray rest() const { return m_bytes.mid(m_pos); }
    bool at_end() const { return m_pos == m_bytes.size(); }

private:
    const QByteArray &m_bytes;
    qsizetype m_pos;
};

Owned<BIGNUM> bn_param(const EVP_PKEY *pkey, const char *name)
{
    BIGNUM *value = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey, name, &value))
        fail(QRLSSHKey::UNSUPPORTED_ERROR_DOMAIN,
             QCoreApplication::translate("QRLSSHKey", "The key lacks its %1 parameter (%2).")
                 .arg(QString::fromLatin1(name), take_openssl_error()));
    return Owned<BIGNUM>(value);
}

// Type name and public key blob of an RSA or DSA key.
std::pair<QString, QByteArray> public_blob_of(const EVP_PKEY *pkey)
{
    SSHWriter blob;
    if (EVP_PKEY_is_a(pkey, "RSA")) {
        blob.string("ssh-rsa");
        blob.mpint(bn_param(pkey, OSSL_PKEY_PARAM_RSA_E).get());
        blob.mpint(bn_param(pkey, OSSL_PKEY_PARAM_RSA_N).get());
        return {QStringLiteral("ssh-rsa"), blob.data};
    }
    if (EVP_PKEY_is_a(pkey, "DSA")) {
        blob.string("ssh-dss");
        for (const char *name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q,
                                 OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY})
            blob.mpint(bn_param(pkey, name).get());
        return {QStringLiteral("ssh-dss"), blob.data};
    }
    if (EVP_PKEY_is_a(pkey, "ED25519")) {
        QByteArray raw(ED25519_KEY_SIZE, '\0');
        size_t length = size_t(raw.size());
        if (!EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char *>(raw.data()),
                                         &length) ||
            length != ED25519_KEY_SIZE)
            fail(
                QRLSSHKey::UNSUPPORTED_ERROR_DOMAIN,
                QCoreApplication::translate("QRLSSHKey", "The Ed25519 key has no public part (%1).")
                    .arg(take_openssl_error()));
        blob.string("ssh-ed25519");
        blob.string(raw);
        return {QStringLiteral("ssh-ed25519"), blob.data};
    }
    fail(QRLSSHKey::UNSUPPORTED_ERROR_DOMAIN,
         QCoreApplication::translate(
             "QRLSSHKey", "Only RSA, DSA and Ed25519 private keys can be read; this key is of type "
                          "%1.")
             .arg(QString::fromLatin1(EVP_PKEY_get0_type_name(pkey))));
}

int passphrase_callback(char *buffer, int size, int, void *user_data)
{
    const auto *passphrase = static_cast<const QByteArray *>(user_data);
    if (passphrase->size() > size)
        return -1;
    memcpy(buffer, passphrase->constData(), size_t(passphrase->size()));
    return int(passphrase->size());
}

const QByteArray OPENSSH_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
const QByteArray OPENSSH_END = "-----END OPENSSH PRIVATE KEY-----";
const QByteArray OPENSSH_MAGIC = QByteArray("openssh-key-v1", 15); // with its terminating NUL

// The private part of an Ed25519 key in the OpenSSH format: the public key, then the 32-byte
// seed followed by the public key again. The public key must be the one the seed gives.
QByteArray openssh_ed25519_blob(SSHReader &reader)
{
    QByteArray public_key, secret;
    WipeOnExit wipe_secret{secret};
    if (!reader.string(public_key) || !reader.string(secret))
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "truncated Ed25519 key"));
    if (public_key.size() != ED25519_KEY_SIZE || secret.size() != 2 * ED25519_KEY_SIZE ||
        secret.mid(ED25519_KEY_SIZE) != public_key)
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "inconsistent Ed25519 key"));
    Owned<EVP_PKEY> pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(secret.constData()),
        size_t(ED25519_KEY_SIZE)));
    QByteArray derived(ED25519_KEY_SIZE, '\0');
    size_t length = size_t(derived.size());
    if (!pkey ||
        !EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char *>(derived.data()),
                                     &length) ||
        length != size_t(ED25519_KEY_SIZE) || derived != public_key)
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "inconsistent Ed25519 key"));
    SSHWriter blob;
    blob.string("ssh-ed25519");
    blob.string(public_key);
    return blob.data;
}

// Reads the private part of an unencrypted key in the OpenSSH format and checks it against the
// public part: the public blob is only trusted once the private numbers are shown to belong to it.
QByteArray openssh_private_blob(SSHReader &reader, const QByteArray &key_type)
{
    if (key_type == "ssh-ed25519")
        return openssh_ed25519_blob(reader);
    SSHWriter blob;
    blob.string(key_type);
    Owned<BN_CTX> ctx(BN_CTX_new());
    if (key_type == "ssh-rsa") {
        Owned<BIGNUM> n, e, d, iqmp, p, q;
        if (!reader.mpint(n) || !reader.mpint(e) || !reader.mpint(d) || !reader.mpint(iqmp) ||
            !reader.mpint(p) || !reader.mpint(q))
            fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "truncated RSA key"));
        Owned<BIGNUM> product(BN_new());
        if (BN_is_zero(e.get()) || BN_is_zero(n.get()) || !product ||
            !BN_mul(product.get(), p.get(), q.get(), ctx.get()) ||
            BN_cmp(product.get(), n.get()) != 0)
            fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "inconsistent RSA key"));
        blob.mpint(e.get());
        blob.mpint(n.get());
        return blob.data;
    }
    Owned<BIGNUM> p, q, g, y, x;
    if (!reader.mpint(p) || !reader.mpint(q) || !reader.mpint(g) || !reader.mpint(y) ||
        !reader.mpint(x))
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "truncated DSA key"));
    Owned<BIGNUM> computed(BN_new());
    if (BN_is_zero(p.get()) || !BN_is_odd(p.get()) || !computed ||
        !BN_mod_exp(computed.get(), g.get(), x.get(), p.get(), ctx.get()) ||
        BN_cmp(computed.get(), y.get()) != 0)
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "inconsistent DSA key"));
    for (const BIGNUM *number : {p.get(), q.get(), g.get(), y.get()})
        blob.mpint(number);
    return blob.data;
}

std::pair<QString, QByteArray> load_openssh(const QByteArray &text)
{
    const qsizetype begin = text.indexOf(OPENSSH_BEGIN);
    const qsizetype end = text.indexOf(OPENSSH_END, begin);
    if (end < 0)
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "no end line"));
    QByteArray body;
    WipeOnExit wipe_body{body};
    body.reserve(end - begin);
    for (qsizetype i = begin + OPENSSH_BEGIN.size(); i < end; ++i)
        if (!QChar::isSpace(uchar(text[i])))
            body.append(text[i]);
    auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    QByteArray bytes = std::move(decoded.decoded);
    WipeOnExit wipe_bytes{bytes};
    if (!decoded)
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "invalid Base64 text"));

    if (!bytes.startsWith(OPENSSH_MAGIC))
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "not an OpenSSH private key"));
    SSHReader reader(bytes, OPENSSH_MAGIC.size());
    QByteArray cipher, kdf, kdf_options, public_blob, private_section;
    quint32 key_count = 0;
    if (!reader.string(cipher) || !reader.string(kdf) || !reader.string(kdf_options) ||
        !reader.u32(key_count))
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "truncated header"));
    if (key_count != 1)
        fail(QRLSSHKey::UNSUPPORTED_ERROR_DOMAIN,
             QCoreApplication::translate(
                 "QRLSSHKey", "The private key file holds %1 keys; exactly one is expected.")
                 .arg(key_count));
    if (!reader.string(public_blob) || !reader.string(private_section) || !reader.at_end())
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "truncated key"));
    if (cipher != "none") {
        // The public part is in clear: it says which way out to offer.
        QByteArray public_type;
        SSHReader(public_blob).string(public_type);
        if (public_type == "ssh-ed25519")
            fail(QRLSSHKey::UNSUPPORTED_ERROR_DOMAIN,
                 QCoreApplication::translate(
                     "QRLSSHKey", "The Ed25519 private key is encrypted in the OpenSSH format, "
                                  "which cannot be read here, and its public key file is missing. "
                                  "Write the public key file with \"ssh-keygen -y -f <key file> > "
                                  "<key file>.pub\" and try again."));
        fail(QRLSSHKey::UNSUPPORTED_ERROR_DOMAIN,
             QCoreApplication::translate(
                 "QRLSSHKey",
                 "The private key is encrypted in the OpenSSH format, which cannot be read here. "
                 "Convert it to the PEM format with \"ssh-keygen -p -m PEM -f <key file>\" "
                 "(the passphrase stays the same) and try again."));
    }
    if (kdf != "none")
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "key derivation without a cipher"));
    WipeOnExit wipe_private{private_section};

    SSHReader priv(private_section);
    quint32 check1 = 0, check2 = 0;
    QByteArray key_type;
    if (!priv.u32(check1) || !priv.u32(check2) || check1 != check2 || !priv.string(key_type))
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "damaged private part"));
    if (key_type != "ssh-rsa" && key_type != "ssh-dss" && key_type != "ssh-ed25519")
        fail(QRLSSHKey::UNSUPPORTED_ERROR_DOMAIN,
             QCoreApplication::translate(
                 "QRLSSHKey", "Only RSA, DSA and Ed25519 private keys can be read; this key is of "
                              "type %1.")
                 .arg(QString::fromLatin1(key_type)));
    const QByteArray blob = openssh_private_blob(priv, key_type);
    QByteArray comment;
    if (!priv.string(comment))
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "truncated private part"));
    const QByteArray padding = priv.rest();
    for (qsizetype i = 0; i < padding.size(); ++i)
        if (uchar(padding[i]) != uchar(i + 1))
            fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "damaged padding"));
    if (blob != public_blob)
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "the public and private parts do not match"));
    return {QString::fromLatin1(key_type), blob};
}

// Strict parse of a public key blob of a known type.
bool valid_blob(const QString &type, const QByteArray &blob)
{
    SSHReader reader(blob);
    QByteArray inner_type;
    if (!reader.string(inner_type) || inner_type != type.toLatin1())
        return false;
    bool ok = false;
    QByteArray field, curve;
    if (type == QLatin1String("ssh-rsa")) {
        ok = reader.positive_mpint() && reader.positive_mpint();
    } else if (type == QLatin1String("ssh-dss")) {
        ok = reader.positive_mpint() && reader.positive_mpint() && reader.positive_mpint() &&
             reader.positive_mpint();
    } else if (type == QLatin1String("ssh-ed25519")) {
        ok = reader.string(field) && field.size() == 32;
    } else if (type == QLatin1String("sk-ssh-ed25519@openssh.com")) {
        ok = reader.string(field) && field.size() == 32 && reader.string(field);
    } else if (type.startsWith(QLatin1String("ecdsa-sha2-")) ||
               type.startsWith(QLatin1String("sk-ecdsa-sha2-"))) {
        const QString expected_curve =
            type.section(QLatin1Char('-'), -1).section(QLatin1Char('@'), 0, 0);
        ok = reader.string(curve) && curve == expected_curve.toLatin1() && reader.string(field) &&
             field.size() > 1 && field[0] == '\x04';
        if (ok && type.startsWith(QLatin1String("sk-")))
            ok = reader.string(field);
    }
    return ok && reader.at_end();
}

const QStringList KNOWN_TYPES = {
    QStringLiteral("ssh-rsa"),
    QStringLiteral("ssh-dss"),
    QStringLiteral("ssh-ed25519"),
    QStringLiteral("ecdsa-sha2-nistp256"),
    QStringLiteral("ecdsa-sha2-nistp384"),
    QStringLiteral("ecdsa-sha2-nistp521"),
    QStringLiteral("sk-ssh-ed25519@openssh.com"),
    QStringLiteral("sk-ecdsa-sha2-nistp256@openssh.com"),
};

} // namespace

QRLSSHKey QRLSSHKey::generate_rsa(int bits, QByteArray &private_key_pem)
{
    ERR_clear_error();
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *generated = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &generated) <= 0)
        fail(GENERATION_ERROR_DOMAIN,
             QCoreApplication::translate("QRLSSHKey", "Could not generate an RSA key: %1.")
                 .arg(take_openssl_error()));
    Owned<EVP_PKEY> pkey(generated);

    // "type-specific" PEM is the traditional form, readable by ssh and ssh-keygen.
    Owned<OSSL_ENCODER_CTX> encoder(OSSL_ENCODER_CTX_new_for_pkey(
        pkey.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr));
    unsigned char *data = nullptr;
    size_t length = 0;
    if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
        !OSSL_ENCODER_to_data(encoder.get(), &data, &length))
        fail(GENERATION_ERROR_DOMAIN,
             QCoreApplication::translate("QRLSSHKey", "Could not encode the new key: %1.")
                 .arg(take_openssl_error()));
    private_key_pem = QByteArray(reinterpret_cast<const char *>(data), qsizetype(length));
    OPENSSL_clear_free(data, length);
    if (!private_key_pem.startsWith("-----BEGIN RSA PRIVATE KEY-----")) {
        wipe(private_key_pem);
        fail(GENERATION_ERROR_DOMAIN,
             QCoreApplication::translate("QRLSSHKey",
                                         "The new key was not encoded as traditional PEM."));
    }
    auto [type, blob] = public_blob_of(pkey.get());
    return QRLSSHKey(type, blob);
}

QRLSSHKey QRLSSHKey::load(const QByteArray &text, const QByteArray &passphrase)
{
    ERR_clear_error();
    if (text.contains(OPENSSH_BEGIN)) {
        auto [type, blob] = load_openssh(text);
        return QRLSSHKey(type, blob);
    }
    if (!text.contains("-----BEGIN "))
        fail_decoding(QT_TRANSLATE_NOOP("QRLSSHKey", "the file holds no PEM or OpenSSH key"));
    Owned<BIO> bio(BIO_new_mem_buf(text.constData(), int(text.size())));
    // A callback is always given: without one OpenSSL would prompt on the terminal.
    QByteArray passphrase_copy = passphrase;
    WipeOnExit wipe_passphrase{passphrase_copy};
    Owned<EVP_PKEY> pkey(bio ? PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, passphrase_callback,
                                                          &passphrase_copy, nullptr, nullptr)
                             : nullptr);
    if (!pkey)
        fail_decoding(take_openssl_error());
    auto [type, blob] = public_blob_of(pkey.get());
    return QRLSSHKey(type, blob);
}

QString QRLSSHKey::public_key_line(const QString &comment) const
{
    return m_type + QLatin1Char(' ') + QString::fromLatin1(m_blob.toBase64()) + QLatin1Char(' ') +
           comment;
}

bool QRLSSHKey::valid_public_key(const QString &text)
{
    QString line = text;
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')))
        return false;
    static const QRegularExpression pattern(
        QStringLiteral("\\A\\s*(\\S+)\\s+([A-Za-z0-9+/=]+)(?:\\s+.*)?\\z"));
    const auto match = pattern.match(line);
    if (!match.hasMatch() || !KNOWN_TYPES.contains(match.captured(1)))
        return false;
    const auto blob = QByteArray::fromBase64Encoding(match.captured(2).toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    return blob && valid_blob(match.captured(1), *blob);
}

namespace {

// The type and blob of an ssh-rsa, ssh-dss or ssh-ed25519 line; none for anything else.
std::optional<std::pair<QString, QByteArray>> type_and_blob(const QString &public_key)
{
    if (public_key.isNull())
        return std::nullopt;
    static const QRegularExpression pattern(
        QStringLiteral("\\A\\s*ssh-(rsa|dss|ed25519)\\s+([a-zA-Z0-9\\+\\/=]+)"));
    const auto match = pattern.match(public_key);
    if (!match.hasMatch())
        return std::nullopt;
    return std::pair{match.captured(1), QByteArray::fromBase64(match.captured(2).toLatin1())};
}

QByteArray digest_of(const QByteArray &blob, const EVP_MD *kind)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (!EVP_Digest(blob.constData(), size_t(blob.size()), digest, &digest_length, kind, nullptr)) {
        ERR_clear_error();
        return {};
    }
    return QByteArray(reinterpret_cast<const char *>(digest), int(digest_length));
}

} // namespace

QString QRLSSHKey::md5_fingerprint(const QString &public_key)
{
    const auto key = type_and_blob(public_key);
    const QByteArray digest = key ? digest_of(key->second, EVP_md5()) : QByteArray();
    return digest.isEmpty() ? QString() : QString::fromLatin1(digest.toHex(':'));
}

QString QRLSSHKey::sha256_fingerprint(const QString &public_key)
{
    const auto key = type_and_blob(public_key);
    const QByteArray digest = key ? digest_of(key->second, EVP_sha256()) : QByteArray();
    return digest.isEmpty()
               ? QString()
               : QStringLiteral("SHA256:") +
                     QString::fromLatin1(digest.toBase64(QByteArray::OmitTrailingEquals));
}

QString QRLSSHKey::type_name(const QString &public_key)
{
    const auto key = type_and_blob(public_key);
    if (!key)
        return {};
    return key->first == QLatin1String("dss") ? QStringLiteral("DSA") : key->first.toUpper();
}

void QRLSSHKey::wipe(QByteArray &secret)
{
    // Only an unshared buffer is ours to wipe; a shared one is wiped by its last holder.
    if (!secret.isEmpty() && secret.isDetached())
        OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    secret.clear();
}
