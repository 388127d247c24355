#pragma once

#include <QByteArray>
#include <QString>

// One OpenSSH public key line ("ssh-rsa AAAA... comment"), parsed and checked for real: the
// Base64 blob must decode and its inner structure must match the key type it names.
struct DevSshPublicKey
{
    QString type;    // "ssh-rsa", "ssh-ed25519", ...
    QByteArray blob; // the decoded key blob
    QString comment; // may be empty

    // Parses text; returns false (and leaves error set) when it is not a valid public key.
    static bool parse(const QString &text, DevSshPublicKey *key, QString *error = nullptr);

    // MD5 of the blob as 16 lower-case hex pairs joined by colons.
    QString md5_fingerprint() const;
    // The canonical one-line form: type, blob in Base64, comment.
    QString line() const;
};
