/*
 * Parses a public key line, checks the decoded blob against the layout of its type, and writes a
 * key back as a line or a fingerprint. parse splits the text and decodes the Base64, then
 * check_blob reads the fields in order through BlobReader and requires that nothing is left over.
 * The checks cover layout and sizes, not whether the numbers form a working key.
 */
#include "DevSshPublicKey.h"

#include <QCryptographicHash>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Reader of the SSH wire encoding (uint32 length-prefixed strings).
class BlobReader
{
public:
    explicit BlobReader(const QByteArray &data) : m_data(data) {}

    bool read_string(QByteArray *out)
    {
        // m_pos never passes the end of the data, so the difference cannot be negative.
        if (m_data.size() - m_pos < 4)
            return false;
        const auto *p = reinterpret_cast<const unsigned char *>(m_data.constData() + m_pos);
        // The length is big-endian: 00 00 00 07 gives 7, the size of "ssh-rsa".
        const quint32 len =
            (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
        m_pos += 4;
        // The length is compared with what remains rather than added to m_pos, so a huge value
        // cannot overflow. After a failure m_pos may stand behind the length field, so the callers
        // stop reading.
        if (len > quint32(m_data.size() - m_pos))
            return false;
        *out = m_data.mid(m_pos, qsizetype(len));
        m_pos += qsizetype(len);
        return true;
    }

    // An mpint: non-empty, positive, minimally encoded enough to be a real number.
    bool read_positive_mpint(int min_bytes)
    {
        QByteArray v;
        if (!read_string(&v) || v.isEmpty())
            return false;
        if (static_cast<unsigned char>(v[0]) & 0x80)
            return false; // negative
        int significant = int(v.size());
        // A leading zero byte only keeps the number positive and does not count. A 1024-bit
        // modulus takes 129 bytes with it and counts as 128; a lone zero byte counts as 0 and
        // fails even a minimum of 1.
        if (v[0] == 0)
            --significant;
        return significant >= min_bytes;
    }

    bool at_end() const { return m_pos == m_data.size(); }

private:
    QByteArray m_data;
    qsizetype m_pos = 0;
};

bool check_blob(const QString &type, const QByteArray &blob)
{
    BlobReader r(blob);
    QByteArray inner_type;
    // The blob repeats the type, which must equal the one written in the line.
    if (!r.read_string(&inner_type) || QString::fromLatin1(inner_type) != type)
        return false;
    if (type == QLatin1String("ssh-rsa")) {
        // e, then a modulus of at least 1024 bits.
        return r.read_positive_mpint(1) && r.read_positive_mpint(128) && r.at_end();
    }
    if (type == QLatin1String("ssh-dss")) {
        // The order is p, q, g, y; p needs at least 512 bits and q at least 160. Each call moves
        // the reader on, so the calls cannot be reordered.
        return r.read_positive_mpint(64) && r.read_positive_mpint(20) && r.read_positive_mpint(1) &&
               r.read_positive_mpint(1) && r.at_end();
    }
    if (type == QLatin1String("ssh-ed25519")) {
        QByteArray k;
        return r.read_string(&k) && k.size() == 32 && r.at_end();
    }
    if (type.startsWith(QLatin1String("ecdsa-sha2-nistp"))) {
        QByteArray curve, point;
        // "ecdsa-sha2-nistp256" leaves "nistp256", which the blob must repeat as a field of its
        // own.
        const QString expected_curve = type.mid(QStringLiteral("ecdsa-sha2-").size());
        if (!r.read_string(&curve) || QString::fromLatin1(curve) != expected_curve)
            return false;
        // An uncompressed point is the byte 0x04 and two coordinates: 1 + 2 * 32 = 65 for
        // nistp256, and 1 + 2 * 66 = 133 for nistp521.
        static const QHash<QString, int> point_sizes = {
            {QStringLiteral("nistp256"), 65},
            {QStringLiteral("nistp384"), 97},
            {QStringLiteral("nistp521"), 133},
        };
        const int size = point_sizes.value(expected_curve, -1);
        return size > 0 && r.read_string(&point) && point.size() == size && point[0] == 0x04 &&
               r.at_end();
    }
    return false;
}

} // namespace

bool DevSshPublicKey::parse(const QString &text, DevSshPublicKey *key, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QString trimmed = text.trimmed();
    // Checked after trimming, so a newline at the end of the text is accepted and one inside it is
    // not.
    if (trimmed.contains(QLatin1Char('\n')) || trimmed.contains(QLatin1Char('\r')))
        return fail(QStringLiteral("more than one line"));
    const QStringList parts = trimmed.split(QRegularExpression(QStringLiteral("[ \\t]+")));
    if (parts.size() < 2)
        return fail(QStringLiteral("expected a key type and a Base64 key"));
    const QString type = parts[0];
    const QByteArray b64 = parts[1].toLatin1();
    // Without the abort option, Qt would skip invalid characters and decode the rest.
    auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return fail(QStringLiteral("the key is not valid Base64"));
    if (!check_blob(type, decoded.decoded))
        return fail(QStringLiteral("the key blob does not match its type"));
    // A null key makes this a pure check. *key is written only once all checks have passed.
    if (key) {
        key->type = type;
        key->blob = decoded.decoded;
        // The comment may contain blanks; a run of them becomes one space.
        key->comment = parts.mid(2).join(QLatin1Char(' '));
    }
    return true;
}

QString DevSshPublicKey::md5_fingerprint() const
{
    const QByteArray hex = QCryptographicHash::hash(blob, QCryptographicHash::Md5).toHex();
    QString out;
    // The 32 hex digits are taken in twos, giving 16 pairs and 15 colons, 47 characters in all.
    for (int i = 0; i < hex.size(); i += 2) {
        if (i)
            out += QLatin1Char(':');
        out += QLatin1String(hex.mid(i, 2));
    }
    return out;
}

QString DevSshPublicKey::line() const
{
    QString out = type + QLatin1Char(' ') + QString::fromLatin1(blob.toBase64());
    if (!comment.isEmpty())
        out += QLatin1Char(' ') + comment;
    return out;
}
