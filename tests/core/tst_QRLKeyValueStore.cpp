/*
 * Checks a key-value store that keeps its values in one JSON file, from typed round trips to
 * recovery when that file is damaged. Each test that writes uses a prefs.json in a temporary
 * directory of its own, and a second store built on the same path shows what really reached the
 * disk. A write is visible at once to reads on the same store, but reaches the file later: on a
 * pass of the event loop, on flush(), or when the store is destroyed. A test that looks at the
 * file must bring about one of these first.
 */
#include "QRLKeyValueStore.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

class TestKeyValueStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void values_keep_their_type_through_the_file_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addRow("false") << QVariant(false);
        QTest::addRow("true") << QVariant(true);
        // A whole number read from JSON comes back as qlonglong, so the row starts with that type.
        // A plain int would compare equal in value but fail the type check.
        QTest::addRow("integer") << QVariant(qlonglong(8080));
        QTest::addRow("fraction") << QVariant(1.5);
        QTest::addRow("string") << QVariant(QStringLiteral("ünïcode / \"quoted\""));
        QTest::addRow("list of maps")
            << QVariant(QVariantList{QVariantMap{{QStringLiteral("local"), qlonglong(8080)},
                                                 {QStringLiteral("remote"), qlonglong(80)},
                                                 {QStringLiteral("enabled"), false}},
                                     QVariantMap{{QStringLiteral("local"), qlonglong(3000)}}});
    }
    void values_keep_their_type_through_the_file()
    {
        QFETCH(QVariant, value);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        // The temporary store is destroyed at the end of this statement, so the value must be on
        // disk by then without a flush() or a pass of the event loop.
        QRLKeyValueStore(path).write(QStringLiteral("user:1:box:7:local_tunnels"), value);

        // A fresh store over the same file stands for the next start of the app.
        const QVariant read =
            QRLKeyValueStore(path).read(QStringLiteral("user:1:box:7:local_tunnels"));
        QCOMPARE(read.typeId(),
                 value.typeId() == QMetaType::LongLong ? QMetaType::LongLong : value.typeId());
        QCOMPARE(read, value);

        // The raw file is parsed as well, because a store that left out the prefix both when
        // writing and when reading would still pass the round trip above.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonDocument json = QJsonDocument::fromJson(file.readAll());
        QVERIFY2(json.object().contains(QStringLiteral("qrl:user:1:box:7:local_tunnels")),
                 "keys are stored with the qrl: prefix");
    }

    void empty_key_reads_and_writes_nothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        QRLKeyValueStore store(path);
        // A refused write returns an invalid QVariant, where an accepted one returns
        // QVariant(true).
        QVERIFY(!store.write(QString(), true).isValid());
        QVERIFY(!store.read(QString()).isValid());
        QVERIFY(!QFile::exists(path));
    }

    void missing_key_is_none_and_invalid_value_removes()
    {
        QTemporaryDir dir;
        QRLKeyValueStore store(dir.filePath(QStringLiteral("prefs.json")));
        QVERIFY(!store.read(QStringLiteral("username")).isValid());
        store.write(QStringLiteral("username"), QStringLiteral("ada"));
        QCOMPARE(store.read(QStringLiteral("username")).toString(), QStringLiteral("ada"));
        // Writing an invalid QVariant is how a key is deleted; afterwards it reads like one that
        // was never set.
        store.write(QStringLiteral("username"), QVariant());
        QVERIFY(!store.read(QStringLiteral("username")).isValid());
    }

    // A file that does not parse is never overwritten: the write moves it aside (with a warning)
    // and starts a new file, and reports that it wrote.
    void damaged_file_is_moved_aside_before_a_write_data()
    {
        QTest::addColumn<QByteArray>("damaged");
        QTest::addRow("trailing comma")
            << QByteArray(R"({"qrl:username": "ada", "qrl:user:1:box:7:tunnels_enabled": true,})");
        QTest::addRow("cut short") << QByteArray("{\"qrl:user:1:box:7:local_tunnels\": [{\"lo");
        // This text is valid JSON, but its top level is an array with no keys to look up, so it
        // counts as damaged too.
        QTest::addRow("not an object") << QByteArray(R"(["qrl:username", "ada"])");
    }
    void damaged_file_is_moved_aside_before_a_write()
    {
        QFETCH(QByteArray, damaged);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        {
            // QFile buffers what it writes, so the enclosing scope closes it and puts the bytes on
            // disk before the store reads them.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(damaged);
        }
        QRLKeyValueStore store(path);
        // This holds for the trailing comma row too, although its text does contain a user name: a
        // read salvages nothing, only the first write does.
        QVERIFY(!store.read(QStringLiteral("username")).isValid());
        QVERIFY(QFile::exists(path)); // reading alone leaves it be

        // The expectation must be set before the write that triggers the warning. It also fails
        // the test if the warning never comes.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Preferences file .*prefs\\.json "
                                                               "cannot be read; it was moved to "
                                                               ".*prefs\\.json\\.broken-")));
        // The result says that the write was accepted and is not the stored value, so storing
        // false still gives true.
        QCOMPARE(store.write(QStringLiteral("debug"), false), QVariant(true));
        store.flush();

        const QStringList kept =
            QDir(dir.path()).entryList({QStringLiteral("prefs.json.broken-*")}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        QFile copy(dir.filePath(kept.first()));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // The copy must match byte for byte, so moving the file aside may not reformat or repair
        // it.
        QCOMPARE(copy.readAll(), damaged);

        QCOMPARE(store.read(QStringLiteral("debug")), QVariant(false));
        store.flush();
        QCOMPARE(QRLKeyValueStore(path).read(QStringLiteral("debug")), QVariant(false));
        // Once the new file is sound, later writes move nothing more.
        QCOMPARE(store.write(QStringLiteral("username"), QStringLiteral("ada")), QVariant(true));
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("prefs.json.broken-*")}).size(), 1);
    }

    // One replacement of the file per burst of changes; values already stored and untouched
    // defaults never rewrite it.
    void writes_are_coalesced_and_only_changes_are_written()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        QRLKeyValueStore store(path);
        // The file is replaced, not rewritten in place: holding the old one open keeps its inode
        // from being reused, so a new inode at the path means a new file.
        QFile held(path);
        // Compares the inode now at the path with that of the file held open, then reopens the
        // path. Each call thus sets the baseline for the next one, so it must be called exactly
        // once per case.
        const auto replaced = [&] {
            struct stat now
            {
            }, before{};
            ::stat(QFile::encodeName(path).constData(), &now);
            ::fstat(held.handle(), &before);
            const bool result = now.st_ino != before.st_ino;
            held.close();
            held.open(QIODevice::ReadOnly);
            return result;
        };
        const auto key = [](int i) {
            return QStringLiteral("user:1:box:%1:tunnels_enabled").arg(i);
        };

        // The loop never returns to the event loop, so its hundred writes form one burst. Key 99
        // can then be read from the store although no file exists yet.
        for (int i = 0; i < 100; ++i)
            QVERIFY(store.write(key(i), true).toBool());
        QCOMPARE(store.read(key(99)), QVariant(true));
        QVERIFY2(!QFile::exists(path), "nothing is written before the event loop's pass ends");
        QTRY_VERIFY(QFile::exists(path));
        QCOMPARE(QRLKeyValueStore(path).read(key(99)), QVariant(true));
        // Opened only now that the first file exists, as the baseline for the first call of
        // replaced().
        QVERIFY(held.open(QIODevice::ReadOnly));

        struct Case
        {
            const char *what;
            std::function<void()> write;
            bool rewrites;
        };
        // The optional third argument of write() is the default. Key 100 was never stored and gets
        // its default, so nothing changes. Key 1 holds true from the burst, so false is a change
        // although it equals the default.
        const QList<Case> cases{
            {"the same values again",
             [&] {
                 for (int i = 0; i < 100; ++i)
                     store.write(key(i), true);
             },
             false},
            {"an untouched default", [&] { store.write(key(100), false, false); }, false},
            {"a changed value, default given", [&] { store.write(key(1), false, false); }, true},
            {"a removal of what is not there", [&] { store.write(key(101), QVariant()); }, false},
        };
        for (const Case &c : cases) {
            c.write();
            // A single pass is enough for a pending write to reach the disk, so the cases that
            // must not rewrite the file need no waiting period.
            QCoreApplication::processEvents();
            QVERIFY2(replaced() == c.rewrites, c.what);
        }
        // The untouched default left no trace in the file, while the changed key was stored
        // explicitly, even with a value equal to its default.
        QCOMPARE(QRLKeyValueStore(path).read(key(100)), QVariant());
        QCOMPARE(QRLKeyValueStore(path).read(key(1)), QVariant(false));
    }

    // What the damaged file still shows is kept: the user name (the keychain sign-in needs it),
    // the per-box switches and the box folders. A folder in the file's place is set aside too,
    // instead of every write failing without a word. Where it went is told once.
    void damaged_file_keeps_what_can_be_read_data()
    {
        QTest::addColumn<QByteArray>("damaged"); // null: a folder in the file's place
        QTest::addColumn<QVariantMap>("kept");
        QTest::addRow("trailing comma")
            << QByteArray(R"({"qrl:username": "ada", "qrl:user:1:box:7:tunnels_enabled": true,})")
            << QVariantMap{{"username", "ada"}, {"user:1:box:7:tunnels_enabled", true}};
        // The text breaks off inside the tunnels list. The complete entries before it are expected
        // back: the nested folder map, and the user name with its escaped quote undone. The
        // half-written list is not among them.
        QTest::addRow("cut short")
            << QByteArray("{\n    \"qrl:file_sync_folders\": {\n        \"user:1:box:7\": "
                          "\"devbox-7\",\n        \"user:1:box:8\": \"devbox\"\n    },\n    "
                          "\"qrl:username\": \"a\\\"da\",\n    \"qrl:user:1:box:7:local_"
                          "tunnels\": [{\"lo")
            << QVariantMap{{"username", "a\"da"},
                           {"file_sync_folders",
                            QVariantMap{{"user:1:box:7", "devbox-7"}, {"user:1:box:8", "devbox"}}}};
        QTest::addRow("folder in its place") << QByteArray() << QVariantMap{};
    }
    void damaged_file_keeps_what_can_be_read()
    {
        QFETCH(QByteArray, damaged);
        QFETCH(QVariantMap, kept);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        if (damaged.isNull()) {
            // Creating a child folder makes prefs.json itself a directory, and one that is not
            // empty.
            QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(damaged);
        }
        QRLKeyValueStore store(path);
        // Building a store on a damaged file moves nothing; the path is filled in by the write
        // that needs the file's place.
        QVERIFY(store.set_aside_file().isEmpty());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot be read")));
        QCOMPARE(store.write(QStringLiteral("debug"), false), QVariant(true));
        store.flush();

        QVERIFY(store.set_aside_file().startsWith(path + QStringLiteral(".broken-")));
        QCOMPARE(QFileInfo(store.set_aside_file()).isDir(), damaged.isNull());
        QVERIFY(QFileInfo(path).isFile());
        for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
            // Read once from the store that did the salvaging and once from a fresh one, which
            // shows that the salvaged keys were written to the new file and not just kept in
            // memory.
            QCOMPARE(store.read(it.key()), it.value());
            QCOMPARE(QRLKeyValueStore(path).read(it.key()), it.value());
        }
        QCOMPARE(QRLKeyValueStore(path).read(QStringLiteral("debug")), QVariant(false));
        // Told about in this run only.
        QVERIFY(QRLKeyValueStore(path).set_aside_file().isEmpty());
    }

    void default_store_lives_in_the_xdg_config_dir()
    {
        QRLKeyValueStore store;
        // With XDG_CONFIG_HOME unset the expected path would lose its base directory, so this test
        // needs the variable in its environment.
        QCOMPARE(store.file_path(),
                 qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Quarlo/Quarlo.json"));
    }
};

QRL_TEST_MAIN(TestKeyValueStore)
#include "tst_QRLKeyValueStore.moc"
