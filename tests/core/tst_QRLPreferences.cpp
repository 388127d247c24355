#include "QRLKeyValueStore.h"
#include "QRLPreferences.h"
#include "QRLTestMain.h"

#include <QSignalSpy>
#include <QTemporaryDir>

class TestPreferences : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_files = 0;

private Q_SLOTS:
    void init()
    {
        // A new file each time: QSettings caches the contents of files it has read.
        qrl_install_store(std::make_unique<QRLKeyValueStore>(
            m_dir.filePath(QStringLiteral("p%1.json").arg(++m_files))));
    }

    // What the store holds (written under the preference's name, as a hand edit would) and
    // what reading the preference gives.
    void reading_gives_the_default_unless_a_value_of_the_type_is_stored_data()
    {
        QTest::addColumn<QRLPreferences::Key>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("read");
        using P = QRLPreferences;
        QTest::addRow("nothing stored, default on")
            << P::AddAsLoginItem << QVariant() << QVariant(true);
        QTest::addRow("nothing stored, default off") << P::Debug << QVariant() << QVariant(false);
        QTest::addRow("nothing stored, no default") << P::Username << QVariant() << QVariant();
        QTest::addRow("stored false wins over default on")
            << P::ShowDesktopNotifications << QVariant(false) << QVariant(false);
        QTest::addRow("stored string") << P::Terminal << QVariant(QStringLiteral("xterm"))
                                       << QVariant(QStringLiteral("xterm"));
        QTest::addRow("string where a bool belongs")
            << P::ManageSSHConfig << QVariant(QStringLiteral("no")) << QVariant(true);
        QTest::addRow("number where a bool belongs") << P::Debug << QVariant(1) << QVariant(false);
        QTest::addRow("list where a string belongs")
            << P::Username << QVariant(QVariantList{QStringLiteral("ada")}) << QVariant();
        QTest::addRow("string where a map belongs")
            << P::FileSyncFolders << QVariant(QStringLiteral("x")) << QVariant();
    }
    void reading_gives_the_default_unless_a_value_of_the_type_is_stored()
    {
        QFETCH(QRLPreferences::Key, key);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, read);
        qrl_store()->write(QRLPreferences::name(key), stored);
        QCOMPARE(QRLPreferences::value(key), read);
        QCOMPARE(QRLPreferences::is_on(key), qrl_truthy(read));
        QCOMPARE(QRLPreferences::stored(key), stored);
    }

    void a_value_of_another_type_is_refused_and_nothing_is_announced()
    {
        QRLPreferences::set_value(QRLPreferences::Username, QStringLiteral("ada"));
        QSignalSpy changed(QRLPreferences::instance(), &QRLPreferences::changed);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("username")));
        QVERIFY(!QRLPreferences::set_value(QRLPreferences::Username, QVariant(true)));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("debug")));
        QVERIFY(!QRLPreferences::set_value(QRLPreferences::Debug, QStringLiteral("true")));
        QCOMPARE(QRLPreferences::value(QRLPreferences::Username), QVariant(QStringLiteral("ada")));
        QCOMPARE(QRLPreferences::stored(QRLPreferences::Debug), QVariant());
        QCOMPARE(changed.count(), 0);
    }

    // Announced once per change of what reading gives, with the key that changed.
    void changes_are_announced_with_their_key()
    {
        QSignalSpy changed(QRLPreferences::instance(), &QRLPreferences::changed);
        const auto keys = [&] {
            QList<QRLPreferences::Key> seen;
            for (const QList<QVariant> &args : std::as_const(changed))
                seen << args.at(0).value<QRLPreferences::Key>();
            changed.clear();
            return seen;
        };
        using P = QRLPreferences;
        QVERIFY(P::set_value(P::Debug, true));
        QVERIFY(P::set_value(P::Debug, true)); // the same again
        QCOMPARE(keys(), QList<P::Key>{P::Debug});
        // Removing a value that equals the default changes nothing a reader sees.
        QVERIFY(P::set_value(P::ShowDesktopNotifications, true));
        QVERIFY(P::set_value(P::ShowDesktopNotifications, QVariant()));
        QCOMPARE(keys(), QList<P::Key>{});
        QVERIFY(P::set_value(P::ShowDesktopNotifications, false));
        QVERIFY(P::set_value(P::ShowDesktopNotifications, QVariant())); // back to the default
        QCOMPARE(keys(), (QList<P::Key>{P::ShowDesktopNotifications, P::ShowDesktopNotifications}));
    }

    // Each key reads and writes its own entry, so every name is in use by exactly one key and a
    // preference written is not seen under any other.
    void every_key_has_an_entry_of_its_own()
    {
        QSet<QString> names;
        for (int i = 0; i < QRLPreferences::KeyCount; ++i) {
            const auto key = QRLPreferences::Key(i);
            QVERIFY2(!QRLPreferences::name(key).isEmpty(), qPrintable(QString::number(i)));
            names.insert(QRLPreferences::name(key));
        }
        QCOMPARE(names.size(), int(QRLPreferences::KeyCount));
        QCOMPARE(QRLPreferences::name(QRLPreferences::ShowDesktopNotifications),
                 QStringLiteral("show_desktop_notifications"));
        QCOMPARE(QRLPreferences::name(QRLPreferences::FileSyncFolders),
                 QStringLiteral("file_sync_folders"));
    }

    void defaults_are_written_where_nothing_is_stored()
    {
        using P = QRLPreferences;
        qrl_store()->write(P::name(P::ManageSSHConfig), QStringLiteral("hand-edited"));
        qrl_store()->write(P::name(P::Debug), true);
        const QList<P::Key> written = P::apply_defaults();
        QVERIFY(written.contains(P::AddAsLoginItem) && written.contains(P::ShareForwardedPorts));
        QVERIFY(!written.contains(P::Debug) && !written.contains(P::ManageSSHConfig));
        QVERIFY(!written.contains(P::Username)); // no default
        QCOMPARE(P::stored(P::AddAsLoginItem), QVariant(true));
        // A value the user's file holds is never replaced, even one of another type.
        QCOMPARE(P::stored(P::ManageSSHConfig), QVariant(QStringLiteral("hand-edited")));
        QCOMPARE(P::stored(P::Debug), QVariant(true));
        QCOMPARE(P::stored(P::Username), QVariant());
    }
};

QRL_TEST_MAIN(TestPreferences)
#include "tst_QRLPreferences.moc"
