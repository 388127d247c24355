#pragma once

#include <QByteArray>
#include <QString>

// The SSH key operations the key pair needs, over OpenSSL 3: generate an RSA key, load an RSA, DSA
// or Ed25519 private key (traditional or PKCS#8 PEM, optionally encrypted, or the unencrypted
// OpenSSH format),
// give its public key as an OpenSSH line, and validate and fingerprint public key lines.
//
// Failures throw QRLError with one of the domains below. Private key material never appears in
// an error message or a log line.
class QRLSSHKey
{
public:
    // The private key text cannot be decoded: a wrong passphrase, or not a private key at all.
    static inline const QString DECODING_ERROR_DOMAIN = QStringLiteral("QRLSSHKeyDecodingError");
    // A well-formed key this program cannot read (an encrypted OpenSSH-format key, a key type
    // other than RSA, DSA or Ed25519); the message says how to make it readable.
    static inline const QString UNSUPPORTED_ERROR_DOMAIN =
        QStringLiteral("QRLSSHKeyUnsupportedError");
    // OpenSSL could not generate or encode a new key.
    static inline const QString GENERATION_ERROR_DOMAIN =
        QStringLiteral("QRLSSHKeyGenerationError");

    // A new RSA key of `bits` bits. `private_key_pem` receives the unencrypted traditional PEM
    // text ("-----BEGIN RSA PRIVATE KEY-----"); the caller wipes it with wipe() after use.
    static QRLSSHKey generate_rsa(int bits, QByteArray &private_key_pem);

    // Loads the private key `text` with `passphrase` (ignored by unencrypted keys).
    static QRLSSHKey load(const QByteArray &text, const QByteArray &passphrase);

    // "ssh-rsa <base64 of the public key blob> <comment>" (no line break); "ssh-dss" and
    // "ssh-ed25519" lines alike.
    QString public_key_line(const QString &comment) const;
    QString type() const { return m_type; }
    QByteArray public_key_blob() const { return m_blob; }

    // True when `text` is one well-formed OpenSSH public key line of a known key type: type,
    // Base64 blob whose inner fields match the type, optional comment, optional final line break.
    static bool valid_public_key(const QString &text);

    // The MD5 fingerprint ("xx:xx:...", 16 lower-case hex pairs) of an ssh-rsa, ssh-dss or
    // ssh-ed25519 line, as the service writes it for a registered key; a null string for none,
    // other key types or text that is no such line.
    static QString md5_fingerprint(const QString &public_key);

    // The SHA256 fingerprint as ssh-keygen -l prints it ("SHA256:" and the unpadded Base64 of
    // the blob's SHA-256), and the type in its words ("RSA", "DSA", "ED25519"), of the same
    // lines as md5_fingerprint; null strings otherwise.
    static QString sha256_fingerprint(const QString &public_key);
    static QString type_name(const QString &public_key);

    // Overwrites the bytes of `secret` before it is released.
    static void wipe(QByteArray &secret);

private:
    QRLSSHKey(QString type, QByteArray blob) : m_type(std::move(type)), m_blob(std::move(blob)) {}

    QString m_type;
    QByteArray m_blob;
};
