#pragma once

#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

// The user's own SSH key pair in ~/.ssh: finds an existing pair (id_rsa, then id_ed25519; an
// id_dsa is passed over, as OpenSSH no longer accepts DSA keys, and named), generates a new RSA
// pair when there is none, reads the public key (re-creating a missing .pub from the private key)
// and gives its MD5 fingerprint for comparison with the keys registered with the service.
//
// Operations run on whatever thread calls them (background workers of the concurrent queue, the
// main thread) and property changes are announced on that thread. One object is shared by all
// of them: find_keys, generate and read_public_key run one at a time (a second caller waits for
// the first), and the getters may be called from any thread at any time (each field is read and
// written under a lock; no lock is held while a change is announced). Every setter emits its
// NOTIFY signal on each assignment; the derived properties announce themselves with their
// dependency.
//
// Failures throw QRLError:
// - PASSPHRASE_REQUIRED_ERROR_DOMAIN: the private key is encrypted and no passphrase was given;
// - QRLSSHKey::DECODING_ERROR_DOMAIN: a wrong passphrase or a file that is no private key;
// - QRLSSHKey::UNSUPPORTED_ERROR_DOMAIN: a key that cannot be read here (an encrypted key in
//   the OpenSSH format), with a message saying what to do;
// - QRLSSHKey::GENERATION_ERROR_DOMAIN: OpenSSL could not make a new key;
// - FILE_ERROR_DOMAIN: a key file or ~/.ssh could not be read or written (code = errno when known).
class QRLSSHKeyPair : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString private_key_path READ private_key_path NOTIFY private_key_path_changed)
    Q_PROPERTY(QString public_key_path READ public_key_path NOTIFY public_key_path_changed)
    Q_PROPERTY(QString public_key READ public_key NOTIFY public_key_changed)
    Q_PROPERTY(QString public_key_md5_fingerprint READ public_key_md5_fingerprint NOTIFY
                   public_key_md5_fingerprint_changed)
    Q_PROPERTY(bool can_generate_keys READ can_generate_keys NOTIFY can_generate_keys_changed)
    // As ssh-keygen -l shows the public key: "SHA256:..." and "RSA" / "ED25519".
    Q_PROPERTY(QString public_key_sha256_fingerprint READ public_key_sha256_fingerprint NOTIFY
                   public_key_changed)
    Q_PROPERTY(QString public_key_type READ public_key_type NOTIFY public_key_changed)
    // A DSA key found in ~/.ssh and not used (none: there is none).
    Q_PROPERTY(
        QString skipped_dsa_key_path READ skipped_dsa_key_path NOTIFY skipped_dsa_key_path_changed)

public:
    static inline const QString PASSPHRASE_REQUIRED_ERROR_DOMAIN =
        QStringLiteral("PassphraseRequiredError");
    static inline const QString FILE_ERROR_DOMAIN = QStringLiteral("QRLSSHKeyFileError");
    static constexpr int KEY_BITS = 2048;

    explicit QRLSSHKeyPair(QObject *parent = nullptr);

    // Null strings stand for none.
    QString private_key_path() const;
    QString public_key_path() const;
    QString public_key() const;
    QString public_key_md5_fingerprint() const;
    bool can_generate_keys() const { return private_key_path().isNull(); }
    QString public_key_sha256_fingerprint() const;
    QString public_key_type() const;
    QString skipped_dsa_key_path() const;

    // Looks for ~/.ssh/id_rsa, then id_ed25519, and sets both paths (none when absent); sets
    // skipped_dsa_key_path when ~/.ssh/id_dsa exists.
    void find_keys();
    // Writes a new RSA pair to ~/.ssh/id_rsa(.pub) unless id_rsa exists; returns the public key
    // line, or none when nothing was done. Never overwrites an existing private key.
    QString generate();
    // Sets and returns the public key (the .pub text as read, or a line made from the private
    // key when the .pub is missing, which is then written); none when there is no valid key.
    QString read_public_key(const QString &passphrase = QString());

    // True when some line of the private key text says it is encrypted.
    static bool private_key_encrypted(const QByteArray &private_key_text);
    // True when the private key text is encrypted in any of the formats OpenSSH reads: the
    // traditional PEM header, PKCS#8 "ENCRYPTED PRIVATE KEY", or the OpenSSH format with a
    // cipher other than "none".
    static bool encrypted_in_any_format(const QByteArray &private_key_text);
    // True when ssh cannot log in with the private key unattended: it is encrypted and the
    // user's ssh-agent (SSH_AUTH_SOCK) does not hold it. Runs ssh-add -L; not for a hot path.
    bool needs_passphrase() const;
    // login name "@" host name: the comment of generated and re-created public keys.
    static QString comment_fragment();
    // ~/.ssh, with the home directory from the environment.
    static QString ssh_path();

Q_SIGNALS:
    void private_key_path_changed();
    void public_key_path_changed();
    void public_key_changed();
    void public_key_md5_fingerprint_changed();
    void can_generate_keys_changed();
    void skipped_dsa_key_path_changed();

private:
    void set_private_key_path(const QString &path);
    void set_public_key_path(const QString &path);
    void set_public_key(const QString &key);

    QRecursiveMutex m_operation; // one operation at a time (read_public_key runs find_keys)
    mutable QMutex m_fields;     // the fields below
    QString m_skipped_dsa_key_path;
    QString m_private_key_path;
    QString m_public_key_path;
    QString m_public_key;
};
