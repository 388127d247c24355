#include "QRLError.h"
#include "QRLObserver.h"
#include "QRLSSHKey.h"
#include "QRLSSHKeyPair.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>

#include <sys/stat.h>

// The real ssh-keygen and openssl judge what we write and make the keys we read.
class tst_QRLSSHKeyPair : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void generate_writes_a_pair_that_ssh_accepts();
    void generate_never_overwrites();
    void find_keys_data();
    void find_keys();
    void read_public_key_recreates_missing_pub_data();
    void read_public_key_recreates_missing_pub();
    void encrypted_private_key_data();
    void encrypted_private_key();
    void unreadable_private_key_data();
    void unreadable_private_key();
    void public_key_file_validation_data();
    void public_key_file_validation();
    void md5_fingerprint_data();
    void md5_fingerprint();
    void sha256_fingerprint_and_type_as_ssh_keygen_shows_them_data();
    void sha256_fingerprint_and_type_as_ssh_keygen_shows_them();
    void properties_notify_on_every_assignment();
    void observers_follow_a_generate_on_a_worker_thread();
    void shared_by_workers_and_the_main_thread();

private:
    struct Run
    {
        int code = -1;
        QByteArray out;
        QByteArray err;
    };
    static Run run(const QString &program, const QStringList &arguments);
    // Makes a fixture key with ssh-keygen; false when this ssh-keygen refuses the key type.
    bool keygen(const QString &name, const QStringList &options);
    QString fixture(const QString &name) const { return fixtures.filePath(name); }
    static QString ssh(const QString &name = QString())
    {
        return QDir::homePath() + QStringLiteral("/.ssh") +
               (name.isEmpty() ? QString() : QLatin1Char('/') + name);
    }
    static void install(const QByteArray &content, const QString &name);
    static QByteArray read(const QString &path);
    static int mode(const QString &path);
    // The MD5 fingerprint ssh-keygen computes for a public key file.
    static QString ssh_keygen_md5(const QString &public_key_path);
    // "type base64" of a public key line, without its comment.
    static QString key_part(const QString &line)
    {
        return line.section(QLatin1Char(' '), 0, 1).trimmed();
    }

    QTemporaryDir fixtures;
    bool have_dsa = false;
};

tst_QRLSSHKeyPair::Run tst_QRLSSHKeyPair::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

bool tst_QRLSSHKeyPair::keygen(const QString &name, const QStringList &options)
{
    const Run result =
        run(QStringLiteral("ssh-keygen"),
            QStringList{QStringLiteral("-q"), QStringLiteral("-C"), QStringLiteral("fixture"),
                        QStringLiteral("-f"), fixture(name)} +
                options);
    if (result.code != 0)
        qWarning("ssh-keygen %s: %s", qPrintable(name), result.err.constData());
    return result.code == 0;
}

void tst_QRLSSHKeyPair::install(const QByteArray &content, const QString &name)
{
    QDir().mkpath(ssh());
    QFile file(ssh(name));
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate),
             qPrintable(file.fileName() + QLatin1String(": ") + file.errorString()));
    file.write(content);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
}

QByteArray tst_QRLSSHKeyPair::read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int tst_QRLSSHKeyPair::mode(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QString tst_QRLSSHKeyPair::ssh_keygen_md5(const QString &public_key_path)
{
    const Run result = run(QStringLiteral("ssh-keygen"),
                           {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("md5"),
                            QStringLiteral("-f"), public_key_path});
    // "2048 MD5:aa:bb:... comment (RSA)"
    const QString field = QString::fromLatin1(result.out).section(QLatin1Char(' '), 1, 1);
    return field.startsWith(QLatin1String("MD5:")) ? field.mid(4) : QString();
}

void tst_QRLSSHKeyPair::initTestCase()
{
    QVERIFY(fixtures.isValid());
    const QString pass = QStringLiteral("correct horse");
    const QStringList rsa = {QStringLiteral("-t"), QStringLiteral("rsa"), QStringLiteral("-b"),
                             QStringLiteral("2048")};
    const QStringList pem = {QStringLiteral("-m"), QStringLiteral("PEM")};
    const QStringList no_pass = {QStringLiteral("-N"), QString()};
    QVERIFY(keygen(QStringLiteral("rsa_pem"), rsa + pem + no_pass));
    QVERIFY(keygen(QStringLiteral("rsa_openssh"), rsa + no_pass));
    QVERIFY(keygen(QStringLiteral("rsa_openssh_other"), rsa + no_pass));
    QVERIFY(keygen(QStringLiteral("rsa_pem_encrypted"),
                   rsa + pem + QStringList{QStringLiteral("-N"), pass}));
    QVERIFY(keygen(QStringLiteral("rsa_openssh_encrypted"),
                   rsa + QStringList{QStringLiteral("-N"), pass}));
    QVERIFY(keygen(QStringLiteral("ed25519"),
                   QStringList{QStringLiteral("-t"), QStringLiteral("ed25519")} + no_pass));
    QVERIFY(keygen(
        QStringLiteral("ed25519_encrypted"),
        QStringList{QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), pass}));
    // Ed25519 keys in PKCS#8 PEM, as "openssl genpkey" writes them (this ssh-keygen cannot read
    // them, so their public lines are made from openssl's own public key output).
    for (const bool encrypted : {false, true}) {
        const QString name =
            encrypted ? QStringLiteral("ed25519_pkcs8_encrypted") : QStringLiteral("ed25519_pkcs8");
        QStringList arguments = {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                 QStringLiteral("ed25519"), QStringLiteral("-out"), fixture(name)};
        if (encrypted)
            arguments << QStringLiteral("-aes-256-cbc") << QStringLiteral("-pass")
                      << QStringLiteral("pass:") + pass;
        QCOMPARE(run(QStringLiteral("openssl"), arguments).code, 0);
        QStringList public_arguments = {
            QStringLiteral("pkey"),    QStringLiteral("-in"),      fixture(name),
            QStringLiteral("-pubout"), QStringLiteral("-outform"), QStringLiteral("DER")};
        if (encrypted)
            public_arguments << QStringLiteral("-passin") << QStringLiteral("pass:") + pass;
        const Run der = run(QStringLiteral("openssl"), public_arguments);
        QCOMPARE(der.code, 0);
        QByteArray blob;
        for (const QByteArray &field : {QByteArray("ssh-ed25519"), der.out.right(32)}) {
            const quint32 size = quint32(field.size());
            blob += char(size >> 24);
            blob += char(size >> 16);
            blob += char(size >> 8);
            blob += char(size);
            blob += field;
        }
        QFile out(fixture(name + QStringLiteral(".pub")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("ssh-ed25519 " + blob.toBase64() + " fixture\n");
    }
    QVERIFY(keygen(QStringLiteral("ecdsa"),
                   QStringList{QStringLiteral("-t"), QStringLiteral("ecdsa")} + no_pass));
    const QStringList dsa = {QStringLiteral("-t"), QStringLiteral("dsa")};
    have_dsa = keygen(QStringLiteral("dsa_pem"), dsa + pem + no_pass) &&
               keygen(QStringLiteral("dsa_openssh"), dsa + no_pass);

    // An encrypted PKCS#8 key, as "openssl genpkey" writes it.
    const Run pkcs8 = run(QStringLiteral("openssl"),
                          {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                           QStringLiteral("RSA"), QStringLiteral("-pkeyopt"),
                           QStringLiteral("rsa_keygen_bits:2048"), QStringLiteral("-aes-256-cbc"),
                           QStringLiteral("-pass"), QStringLiteral("pass:") + pass,
                           QStringLiteral("-out"), fixture(QStringLiteral("pkcs8_encrypted"))});
    QCOMPARE(pkcs8.code, 0);
    QVERIFY(QFile::setPermissions(fixture(QStringLiteral("pkcs8_encrypted")),
                                  QFile::ReadOwner | QFile::WriteOwner));
    const Run pkcs8_public =
        run(QStringLiteral("ssh-keygen"),
            {QStringLiteral("-y"), QStringLiteral("-P"), pass, QStringLiteral("-f"),
             fixture(QStringLiteral("pkcs8_encrypted"))});
    QCOMPARE(pkcs8_public.code, 0);
    QFile out(fixture(QStringLiteral("pkcs8_encrypted.pub")));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(pkcs8_public.out);
}

void tst_QRLSSHKeyPair::init()
{
    // Every test starts without ~/.ssh (one row makes it a plain file).
    if (QFileInfo(ssh()).isDir())
        QVERIFY(QDir(ssh()).removeRecursively());
    else if (QFileInfo::exists(ssh()))
        QVERIFY(QFile::remove(ssh()));
}

void tst_QRLSSHKeyPair::generate_writes_a_pair_that_ssh_accepts()
{
    QRLSSHKeyPair pair;
    QSignalSpy private_spy(&pair, &QRLSSHKeyPair::private_key_path_changed);
    QSignalSpy public_spy(&pair, &QRLSSHKeyPair::public_key_changed);
    QSignalSpy fingerprint_spy(&pair, &QRLSSHKeyPair::public_key_md5_fingerprint_changed);
    QSignalSpy can_generate_spy(&pair, &QRLSSHKeyPair::can_generate_keys_changed);
    QVERIFY(pair.can_generate_keys());

    const QString line = pair.generate();
    QVERIFY(!line.isNull());
    QCOMPARE(pair.private_key_path(), ssh(QStringLiteral("id_rsa")));
    QCOMPARE(pair.public_key_path(), ssh(QStringLiteral("id_rsa.pub")));
    QCOMPARE(pair.public_key(), line);
    QVERIFY(!pair.can_generate_keys());
    QCOMPARE(private_spy.count(), 1);
    QCOMPARE(public_spy.count(), 1);
    QCOMPARE(fingerprint_spy.count(), 1);
    QCOMPARE(can_generate_spy.count(), 1);

    const QByteArray private_text = read(ssh(QStringLiteral("id_rsa")));
    QVERIFY(private_text.startsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    QVERIFY(!QRLSSHKeyPair::private_key_encrypted(private_text));
    QCOMPARE(read(ssh(QStringLiteral("id_rsa.pub"))), line.toUtf8() + '\n');
    QCOMPARE(mode(ssh(QStringLiteral("id_rsa"))), 0600);
    QCOMPARE(mode(ssh(QStringLiteral("id_rsa.pub"))), 0600);
    QCOMPARE(mode(ssh()), 0700);

    // The comment names this user on this machine.
    const QString login =
        QString::fromLocal8Bit(run(QStringLiteral("id"), {QStringLiteral("-un")}).out).trimmed();
    QCOMPARE(QRLSSHKeyPair::comment_fragment(),
             login + QLatin1Char('@') + QSysInfo::machineHostName());
    QVERIFY(line.startsWith(QLatin1String("ssh-rsa ")));
    QVERIFY(line.endsWith(QLatin1Char(' ') + QRLSSHKeyPair::comment_fragment()));

    // ssh-keygen reads both files and agrees with us.
    const QString fingerprint = pair.public_key_md5_fingerprint();
    QVERIFY(QRegularExpression(QStringLiteral("^([0-9a-f]{2}:){15}[0-9a-f]{2}$"))
                .match(fingerprint)
                .hasMatch());
    QCOMPARE(ssh_keygen_md5(ssh(QStringLiteral("id_rsa.pub"))), fingerprint);
    const Run derived =
        run(QStringLiteral("ssh-keygen"),
            {QStringLiteral("-y"), QStringLiteral("-f"), ssh(QStringLiteral("id_rsa"))});
    QCOMPARE(derived.code, 0);
    QCOMPARE(key_part(QString::fromLatin1(derived.out)), key_part(line));
    const Run size = run(QStringLiteral("ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-f"),
                                                        ssh(QStringLiteral("id_rsa"))});
    QVERIFY2(size.out.startsWith("2048 "), size.out.constData());
}

void tst_QRLSSHKeyPair::generate_never_overwrites()
{
    // Someone else's id_rsa: left alone, no .pub written, nothing announced.
    install("-----BEGIN RSA PRIVATE KEY-----\nnot ours\n", QStringLiteral("id_rsa"));
    QRLSSHKeyPair pair;
    QSignalSpy private_spy(&pair, &QRLSSHKeyPair::private_key_path_changed);
    QSignalSpy public_spy(&pair, &QRLSSHKeyPair::public_key_changed);
    QVERIFY(pair.generate().isNull());
    QCOMPARE(read(ssh(QStringLiteral("id_rsa"))),
             QByteArray("-----BEGIN RSA PRIVATE KEY-----\nnot ours\n"));
    QVERIFY(!QFile::exists(ssh(QStringLiteral("id_rsa.pub"))));
    QCOMPARE(private_spy.count(), 0);
    QCOMPARE(public_spy.count(), 0);

    // A second generate after a first one changes nothing either.
    QVERIFY(QDir(ssh()).removeRecursively());
    QVERIFY(!pair.generate().isNull());
    const QByteArray first_private = read(ssh(QStringLiteral("id_rsa")));
    const QByteArray first_public = read(ssh(QStringLiteral("id_rsa.pub")));
    private_spy.clear();
    public_spy.clear();
    QVERIFY(pair.generate().isNull());
    QCOMPARE(read(ssh(QStringLiteral("id_rsa"))), first_private);
    QCOMPARE(read(ssh(QStringLiteral("id_rsa.pub"))), first_public);
    QCOMPARE(private_spy.count(), 0);
    QCOMPARE(public_spy.count(), 0);
}

void tst_QRLSSHKeyPair::find_keys_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("ssh_is_a_file");
    QTest::addColumn<QString>("expected_private");
    QTest::addColumn<QString>("expected_public");
    QTest::addColumn<bool>("dsa_skipped");

    QTest::addRow("no .ssh directory") << QStringList() << false << QString() << QString() << false;
    QTest::addRow(".ssh is a file") << QStringList() << true << QString() << QString() << false;
    QTest::addRow("rsa pair") << QStringList{"id_rsa", "id_rsa.pub"} << false << "id_rsa"
                              << "id_rsa.pub" << false;
    QTest::addRow("rsa without .pub")
        << QStringList{"id_rsa"} << false << "id_rsa" << QString() << false;
    // OpenSSH refuses DSA keys: one is passed over for the next key, or for a new one.
    QTest::addRow("dsa passed over for rsa")
        << QStringList{"id_dsa", "id_dsa.pub", "id_rsa", "id_rsa.pub"} << false << "id_rsa"
        << "id_rsa.pub" << true;
    QTest::addRow("dsa without .pub beside an rsa pair")
        << QStringList{"id_dsa", "id_rsa", "id_rsa.pub"} << false << "id_rsa"
        << "id_rsa.pub" << true;
    QTest::addRow("only dsa") << QStringList{"id_dsa", "id_dsa.pub"} << false << QString()
                              << QString() << true;
    QTest::addRow("only a .pub") << QStringList{"id_rsa.pub"} << false << QString() << QString()
                                 << false;
    QTest::addRow("only ed25519") << QStringList{"id_ed25519", "id_ed25519.pub"} << false
                                  << "id_ed25519"
                                  << "id_ed25519.pub" << false;
    QTest::addRow("ed25519 without .pub")
        << QStringList{"id_ed25519"} << false << "id_ed25519" << QString() << false;
    QTest::addRow("rsa preferred over ed25519")
        << QStringList{"id_ed25519", "id_ed25519.pub", "id_rsa"} << false << "id_rsa" << QString()
        << false;
    QTest::addRow("dsa passed over for ed25519")
        << QStringList{"id_dsa", "id_ed25519", "id_ed25519.pub"} << false << "id_ed25519"
        << "id_ed25519.pub" << true;
}

void tst_QRLSSHKeyPair::find_keys()
{
    QFETCH(QStringList, files);
    QFETCH(bool, ssh_is_a_file);
    QFETCH(QString, expected_private);
    QFETCH(QString, expected_public);
    QFETCH(bool, dsa_skipped);

    if (ssh_is_a_file) {
        QFile file(ssh());
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    for (const QString &name : files)
        install("content that is never read\n", name);

    QRLSSHKeyPair pair;
    pair.find_keys();
    QCOMPARE(pair.private_key_path(),
             expected_private.isEmpty() ? QString() : ssh(expected_private));
    QCOMPARE(pair.public_key_path(), expected_public.isEmpty() ? QString() : ssh(expected_public));
    QCOMPARE(pair.can_generate_keys(), expected_private.isEmpty());
    QCOMPARE(pair.skipped_dsa_key_path(), dsa_skipped ? ssh(QStringLiteral("id_dsa")) : QString());
}

void tst_QRLSSHKeyPair::read_public_key_recreates_missing_pub_data()
{
    QTest::addColumn<QString>("fixture_name");
    QTest::addColumn<QString>("file_name");
    QTest::addColumn<QString>("key_type");

    QTest::addRow("rsa, traditional PEM") << "rsa_pem"
                                          << "id_rsa"
                                          << "ssh-rsa";
    QTest::addRow("rsa, OpenSSH format") << "rsa_openssh"
                                         << "id_rsa"
                                         << "ssh-rsa";
    QTest::addRow("ed25519, OpenSSH format") << "ed25519"
                                             << "id_ed25519"
                                             << "ssh-ed25519";
    QTest::addRow("ed25519, PKCS#8 PEM") << "ed25519_pkcs8"
                                         << "id_ed25519"
                                         << "ssh-ed25519";
}

void tst_QRLSSHKeyPair::read_public_key_recreates_missing_pub()
{
    QFETCH(QString, fixture_name);
    QFETCH(QString, file_name);
    QFETCH(QString, key_type);
    if (key_type == QLatin1String("ssh-dss") && !have_dsa)
        QSKIP("this ssh-keygen makes no DSA keys");

    install(read(fixture(fixture_name)), file_name);
    const QString expected =
        QString::fromLatin1(read(fixture(fixture_name + QStringLiteral(".pub"))));

    QRLSSHKeyPair pair;
    const QString line = pair.read_public_key();
    QCOMPARE(key_part(line), key_part(expected));
    QVERIFY(line.startsWith(key_type + QLatin1Char(' ')));
    QCOMPARE(line.section(QLatin1Char(' '), 2), QRLSSHKeyPair::comment_fragment());
    QCOMPARE(pair.public_key(), line);
    QCOMPARE(pair.private_key_path(), ssh(file_name));
    QCOMPARE(pair.public_key_path(), ssh(file_name + QStringLiteral(".pub")));
    QCOMPARE(read(ssh(file_name + QStringLiteral(".pub"))), line.toUtf8() + '\n');
    QCOMPARE(mode(ssh(file_name + QStringLiteral(".pub"))), 0600);
    QCOMPARE(pair.public_key_md5_fingerprint(),
             ssh_keygen_md5(fixture(fixture_name + QStringLiteral(".pub"))));

    // Read again: now the .pub written above is used as it is.
    QCOMPARE(pair.read_public_key(), line + QLatin1Char('\n'));
}

void tst_QRLSSHKeyPair::encrypted_private_key_data()
{
    QTest::addColumn<QString>("fixture_name");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<QString>("expected_error");

    const QString required = QRLSSHKeyPair::PASSPHRASE_REQUIRED_ERROR_DOMAIN;
    const QString decoding = QRLSSHKey::DECODING_ERROR_DOMAIN;
    for (const char *name : {"rsa_pem_encrypted", "pkcs8_encrypted", "ed25519_pkcs8_encrypted"}) {
        QTest::addRow("%s, no passphrase", name) << name << QString() << required;
        QTest::addRow("%s, empty passphrase", name) << name << QStringLiteral("") << required;
        QTest::addRow("%s, wrong passphrase", name)
            << name << QStringLiteral("wrong horse") << decoding;
        QTest::addRow("%s, right passphrase", name)
            << name << QStringLiteral("correct horse") << QString();
    }
}

void tst_QRLSSHKeyPair::encrypted_private_key()
{
    QFETCH(QString, fixture_name);
    QFETCH(QString, passphrase);
    QFETCH(QString, expected_error);

    const QString file_name = fixture_name.startsWith(QLatin1String("ed25519"))
                                  ? QStringLiteral("id_ed25519")
                                  : QStringLiteral("id_rsa");
    const QString pub_name = file_name + QStringLiteral(".pub");
    const QByteArray text = read(fixture(fixture_name));
    install(text, file_name);
    QVERIFY(QRLSSHKeyPair::private_key_encrypted(text));

    QRLSSHKeyPair pair;
    if (expected_error.isEmpty()) {
        const QString line = pair.read_public_key(passphrase);
        QCOMPARE(key_part(line), key_part(QString::fromLatin1(
                                     read(fixture(fixture_name + QStringLiteral(".pub"))))));
        QCOMPARE(read(ssh(pub_name)), line.toUtf8() + '\n');
        return;
    }
    try {
        pair.read_public_key(passphrase);
        QFAIL("read_public_key did not fail");
    } catch (const QRLError &error) {
        QCOMPARE(error.domain, expected_error);
        QVERIFY(!error.message.isEmpty());
        QVERIFY(passphrase.isEmpty() || !error.message.contains(passphrase));
    }
    QVERIFY(pair.public_key().isNull());
    QVERIFY(!QFile::exists(ssh(pub_name)));
}

void tst_QRLSSHKeyPair::unreadable_private_key_data()
{
    QTest::addColumn<QByteArray>("content"); // null: the key file is a directory
    QTest::addColumn<QString>("file_name");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<QString>("expected_error");
    QTest::addColumn<QString>("message_part");

    const QString decoding = QRLSSHKey::DECODING_ERROR_DOMAIN;
    const QString unsupported = QRLSSHKey::UNSUPPORTED_ERROR_DOMAIN;
    const QByteArray rsa_pem = read(fixture(QStringLiteral("rsa_pem")));
    const QByteArray encrypted = read(fixture(QStringLiteral("rsa_openssh_encrypted")));

    // An OpenSSH key whose public part was swapped for another key's: the public part must not be
    // trusted unless the private numbers belong to it.
    const auto body = [](const QByteArray &text) {
        QByteArray lines = text;
        lines.replace("-----BEGIN OPENSSH PRIVATE KEY-----", "")
            .replace("-----END OPENSSH PRIVATE KEY-----", "");
        return QByteArray::fromBase64(lines.simplified().replace(' ', ""));
    };
    QByteArray ours = body(read(fixture(QStringLiteral("rsa_openssh"))));
    const QByteArray other = body(read(fixture(QStringLiteral("rsa_openssh_other"))));
    const int public_blob_at = 15 + 8 + 8 + 4 + 4; // magic, cipher, kdf, kdf options, key count
    ours.replace(public_blob_at, 4 + 279, other.mid(public_blob_at, 4 + 279));
    const auto armour = [](const QByteArray &bytes) {
        QByteArray text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
        const QByteArray encoded = bytes.toBase64();
        for (int i = 0; i < encoded.size(); i += 70)
            text += encoded.mid(i, 70) + '\n';
        return text + "-----END OPENSSH PRIVATE KEY-----\n";
    };
    const QByteArray swapped = armour(ours);

    // An Ed25519 key whose seed no longer gives its public key. The private part ends with the
    // 32-byte seed followed by the public key; flip the seed's last byte.
    QByteArray ed25519_bytes = body(read(fixture(QStringLiteral("ed25519"))));
    const QByteArray ed25519_public =
        QByteArray::fromBase64(
            key_part(QString::fromLatin1(read(fixture(QStringLiteral("ed25519.pub")))))
                .section(QLatin1Char(' '), 1)
                .toLatin1())
            .right(32);
    const qsizetype seed_end = ed25519_bytes.lastIndexOf(ed25519_public);
    QVERIFY(seed_end > 32);
    ed25519_bytes[seed_end - 1] = char(ed25519_bytes[seed_end - 1] ^ 0x01);
    const QByteArray altered_ed25519 = armour(ed25519_bytes);

    const QString rsa = QStringLiteral("id_rsa");
    const QString ed25519 = QStringLiteral("id_ed25519");
    const QByteArray ed25519_encrypted = read(fixture(QStringLiteral("ed25519_encrypted")));
    QTest::addRow("not a key") << QByteArray("hello\n") << rsa << QString() << decoding << "";
    QTest::addRow("truncated PEM")
        << rsa_pem.left(rsa_pem.size() / 2) << rsa << QString() << decoding << "";
    QTest::addRow("OpenSSH with swapped public part")
        << swapped << rsa << QString() << decoding << "do not match";
    QTest::addRow("OpenSSH truncated") << read(fixture(QStringLiteral("rsa_openssh"))).left(400)
                                       << rsa << QString() << decoding << "";
    QTest::addRow("OpenSSH encrypted, no passphrase")
        << encrypted << rsa << QString() << unsupported << "ssh-keygen -p -m PEM";
    QTest::addRow("OpenSSH encrypted, right passphrase")
        << encrypted << rsa << QStringLiteral("correct horse") << unsupported
        << "ssh-keygen -p -m PEM";
    // ssh-keygen cannot write an Ed25519 key as PEM: the way out is its public key file.
    QTest::addRow("ed25519 OpenSSH encrypted")
        << ed25519_encrypted << ed25519 << QStringLiteral("correct horse") << unsupported
        << "ssh-keygen -y -f";
    QTest::addRow("ed25519 with its seed altered")
        << altered_ed25519 << ed25519 << QString() << decoding << "inconsistent Ed25519";
    QTest::addRow("ecdsa in id_rsa") << read(fixture(QStringLiteral("ecdsa"))) << rsa << QString()
                                     << unsupported << "ecdsa-sha2-nistp256";
    QTest::addRow("id_rsa is a directory")
        << QByteArray() << rsa << QString() << QRLSSHKeyPair::FILE_ERROR_DOMAIN << "id_rsa";
}

void tst_QRLSSHKeyPair::unreadable_private_key()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, file_name);
    QFETCH(QString, passphrase);
    QFETCH(QString, expected_error);
    QFETCH(QString, message_part);

    if (content.isNull())
        QVERIFY(QDir().mkpath(ssh(file_name)));
    else
        install(content, file_name);

    QRLSSHKeyPair pair;
    try {
        pair.read_public_key(passphrase);
        QFAIL("read_public_key did not fail");
    } catch (const QRLError &error) {
        QCOMPARE(error.domain, expected_error);
        QVERIFY(!error.message.isEmpty());
        QVERIFY2(error.message.contains(message_part), qPrintable(error.message));
    }
    QVERIFY(pair.public_key().isNull());
    QVERIFY(!QFile::exists(ssh(file_name + QStringLiteral(".pub"))));
}

void tst_QRLSSHKeyPair::public_key_file_validation_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");

    const QByteArray rsa = read(fixture(QStringLiteral("rsa_pem.pub")));
    const QByteArray rsa_key = key_part(QString::fromLatin1(rsa)).toLatin1();
    const QByteArray rsa_b64 = rsa_key.mid(8);
    QTest::addRow("rsa line") << rsa << true;
    QTest::addRow("rsa line without comment") << rsa_key + '\n' << true;
    QTest::addRow("rsa line without final line break") << rsa.trimmed() << true;
    QTest::addRow("rsa line with CRLF") << rsa.trimmed() + "\r\n" << true;
    QTest::addRow("ed25519 line") << read(fixture(QStringLiteral("ed25519.pub"))) << true;
    QTest::addRow("ecdsa line") << read(fixture(QStringLiteral("ecdsa.pub"))) << true;
    if (have_dsa)
        QTest::addRow("dss line") << read(fixture(QStringLiteral("dsa_pem.pub"))) << true;
    QTest::addRow("not a key") << QByteArray("this is not a key\n") << false;
    QTest::addRow("empty file") << QByteArray("") << false;
    QTest::addRow("type differs from the blob") << "ssh-dss " + rsa_b64 + '\n' << false;
    QTest::addRow("truncated blob") << "ssh-rsa " + rsa_b64.left(rsa_b64.size() - 8) + '\n'
                                    << false;
    QTest::addRow("not base64") << "ssh-rsa " + rsa_b64.left(40) + "!!" + '\n' << false;
    QTest::addRow("unknown type") << QByteArray("ssh-foo AAAAB3NzaC1mb28=\n") << false;
    QTest::addRow("two lines") << rsa + rsa << false;
    QTest::addRow("private key text") << read(fixture(QStringLiteral("rsa_pem"))) << false;
}

void tst_QRLSSHKeyPair::public_key_file_validation()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);

    // The private key beside it is not a key at all: it must not be consulted.
    install("not a key either\n", QStringLiteral("id_rsa"));
    install(text, QStringLiteral("id_rsa.pub"));
    QRLSSHKeyPair pair;
    const QString result = pair.read_public_key();
    QCOMPARE(result, valid ? QString::fromLatin1(text) : QString());
    QCOMPARE(pair.public_key(), result);
    QCOMPARE(QRLSSHKey::valid_public_key(QString::fromLatin1(text)), valid);
}

void tst_QRLSSHKeyPair::md5_fingerprint_data()
{
    QTest::addColumn<QString>("public_key");
    QTest::addColumn<QString>("expected");

    const QString rsa = QString::fromLatin1(read(fixture(QStringLiteral("rsa_pem.pub"))));
    const QString rsa_md5 = ssh_keygen_md5(fixture(QStringLiteral("rsa_pem.pub")));
    QVERIFY(!rsa_md5.isEmpty());
    QTest::addRow("rsa") << rsa << rsa_md5;
    QTest::addRow("rsa after white space") << QStringLiteral(" \t") + rsa << rsa_md5;
    QTest::addRow("rsa without comment") << key_part(rsa) << rsa_md5;
    if (have_dsa)
        QTest::addRow("dss") << QString::fromLatin1(read(fixture(QStringLiteral("dsa_pem.pub"))))
                             << ssh_keygen_md5(fixture(QStringLiteral("dsa_pem.pub")));
    // The service writes Ed25519 fingerprints in the same form.
    QTest::addRow("ed25519") << QString::fromLatin1(read(fixture(QStringLiteral("ed25519.pub"))))
                             << ssh_keygen_md5(fixture(QStringLiteral("ed25519.pub")));
    QTest::addRow("ecdsa") << QString::fromLatin1(read(fixture(QStringLiteral("ecdsa.pub"))))
                           << QString();
    QTest::addRow("none") << QString() << QString();
    QTest::addRow("not a key") << QStringLiteral("hello") << QString();
}

void tst_QRLSSHKeyPair::md5_fingerprint()
{
    QFETCH(QString, public_key);
    QFETCH(QString, expected);
    QCOMPARE(QRLSSHKey::md5_fingerprint(public_key), expected);
    if (!expected.isNull())
        QCOMPARE(expected.size(), 47);
}

void tst_QRLSSHKeyPair::sha256_fingerprint_and_type_as_ssh_keygen_shows_them_data()
{
    QTest::addColumn<QString>("fixture_name");
    QTest::addRow("rsa") << "rsa_pem";
    QTest::addRow("ed25519") << "ed25519";
    if (have_dsa)
        QTest::addRow("dsa") << "dsa_pem";
}

void tst_QRLSSHKeyPair::sha256_fingerprint_and_type_as_ssh_keygen_shows_them()
{
    QFETCH(QString, fixture_name);
    const QString path = fixture(fixture_name + QStringLiteral(".pub"));
    // "2048 SHA256:abc... fixture (RSA)"
    const Run listed =
        run(QStringLiteral("ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-f"), path});
    QCOMPARE(listed.code, 0);
    const QString line = QString::fromLatin1(listed.out).trimmed();
    const QString key = QString::fromLatin1(read(path));
    QCOMPARE(QRLSSHKey::sha256_fingerprint(key), line.section(QLatin1Char(' '), 1, 1));
    QCOMPARE(QStringLiteral("(") + QRLSSHKey::type_name(key) + QStringLiteral(")"),
             line.section(QLatin1Char(' '), -1));
    QVERIFY(QRLSSHKey::sha256_fingerprint(QStringLiteral("hello")).isNull());
}

void tst_QRLSSHKeyPair::properties_notify_on_every_assignment()
{
    QRLSSHKeyPair pair;
    QSignalSpy private_spy(&pair, &QRLSSHKeyPair::private_key_path_changed);
    QSignalSpy public_path_spy(&pair, &QRLSSHKeyPair::public_key_path_changed);
    QSignalSpy public_spy(&pair, &QRLSSHKeyPair::public_key_changed);
    QSignalSpy fingerprint_spy(&pair, &QRLSSHKeyPair::public_key_md5_fingerprint_changed);
    QSignalSpy can_generate_spy(&pair, &QRLSSHKeyPair::can_generate_keys_changed);

    // No keys: every search assigns none again, and says so.
    pair.find_keys();
    pair.find_keys();
    QCOMPARE(private_spy.count(), 2);
    QCOMPARE(public_path_spy.count(), 2);
    QCOMPARE(can_generate_spy.count(), 2);
    QVERIFY(pair.read_public_key().isNull());
    QCOMPARE(private_spy.count(), 3);
    QCOMPARE(public_spy.count(), 1);
    QCOMPARE(fingerprint_spy.count(), 1);
    QVERIFY(pair.public_key_md5_fingerprint().isNull());

    // The NOTIFY signals are the ones the meta-object system names for each property.
    const QMetaObject *meta = pair.metaObject();
    for (const char *name : {"private_key_path", "public_key_path", "public_key",
                             "public_key_md5_fingerprint", "can_generate_keys"}) {
        const QMetaProperty property = meta->property(meta->indexOfProperty(name));
        QVERIFY2(property.hasNotifySignal(), name);
        QCOMPARE(property.notifySignal().name(), QByteArray(name) + "_changed");
    }
}

void tst_QRLSSHKeyPair::observers_follow_a_generate_on_a_worker_thread()
{
    // As the application uses it: observed through the observation layer, generated on a worker.
    QRLSSHKeyPair pair;
    QRLObserver observer;
    QStringList fingerprints;
    QList<bool> can_generate;
    QList<QThread *> threads;
    observer.observe(&pair, QStringLiteral("public_key_md5_fingerprint"),
                     [&](const QVariant &value, const QRLChange &) {
                         fingerprints << value.toString();
                         threads << QThread::currentThread();
                     });
    observer.observe(
        &pair, QStringLiteral("can_generate_keys"), QRLObserveOptions{true, false},
        [&](const QVariant &value, const QRLChange &) { can_generate << value.toBool(); });
    QCOMPARE(can_generate, QList<bool>{true});

    QString line;
    std::unique_ptr<QThread> worker(QThread::create([&] { line = pair.generate(); }));
    worker->start();
    QVERIFY(worker->wait(60000));
    QVERIFY(!line.isNull());
    QCOMPARE(fingerprints, QStringList{QRLSSHKey::md5_fingerprint(line)});
    QCOMPARE(threads, QList<QThread *>{worker.get()});
    QCOMPARE(can_generate, (QList<bool>{true, false}));
}

void tst_QRLSSHKeyPair::shared_by_workers_and_the_main_thread()
{
    // As the app shares its one key pair: flows on pool workers look for and read the key while
    // the main thread reads its properties (for ssh command lines, the key window's labels).
    QRLSSHKeyPair pair;
    const QString line = pair.generate();
    QVERIFY(!line.isNull());
    const QString fingerprint = QRLSSHKey::md5_fingerprint(line);
    const auto work = [&pair] {
        for (int i = 0; i < 4000; ++i) {
            pair.find_keys();
            pair.read_public_key();
        }
    };
    std::unique_ptr<QThread> first(QThread::create(work)), second(QThread::create(work));
    first->start();
    second->start();
    QStringList seen_wrong;
    int reads = 0;
    while (!first->isFinished() || !second->isFinished()) {
        const QString private_path = pair.private_key_path();
        const QString public_path = pair.public_key_path();
        const QString seen = pair.public_key_md5_fingerprint();
        if (private_path != ssh("id_rsa") || public_path != ssh("id_rsa.pub") ||
            seen != fingerprint)
            seen_wrong << private_path + QLatin1Char(' ') + public_path + QLatin1Char(' ') + seen;
        ++reads;
    }
    QVERIFY(first->wait(60000));
    QVERIFY(second->wait(60000));
    QVERIFY(reads > 0);
    QCOMPARE(seen_wrong.mid(0, 3), QStringList());
    QCOMPARE(pair.public_key_md5_fingerprint(), fingerprint);
}

QRL_TEST_MAIN(tst_QRLSSHKeyPair)
#include "tst_QRLSSHKeyPair.moc"
